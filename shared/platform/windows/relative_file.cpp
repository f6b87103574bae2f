/*
 * Opens, lists and renames entries relative to an already open folder handle, so a name is looked
 * up inside the folder the handle holds rather than through a path that may have changed since.
 * Opens and renames go through ntdll's NtCreateFile and NtSetInformationFile, whose addresses are
 * looked up once and shared by every call. Each of those calls checks available() first and
 * reports failure only through GetLastError, with NT statuses turned into Win32 codes. Names are
 * limited to one entry, so no relative path can lead out of the folder. hold_folder and
 * hold_folder_in pass their opens through plain_folder_only, which turns away anything but a plain
 * folder.
 */
#include "shared/platform/windows/relative_file.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace orvi::platform::windows {

namespace {

// The calls of ntdll that kernel32 does not offer, found when first needed.
using create_file_function = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using set_information_function = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using status_to_error_function = ULONG(NTAPI*)(NTSTATUS);

// Each pointer stays null when ntdll does not export that name; available() needs all three.
struct native_calls {
    create_file_function create_file = nullptr;
    set_information_function set_information = nullptr;
    status_to_error_function status_to_error = nullptr;
};

// A null from GetProcAddress stays null through both casts.
template <typename Function>
Function look_up(HMODULE module, const char* name)
{
    // Through a function type without arguments, which any function pointer may become.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

const native_calls& ntdll()
{
    // Static initialisation runs this once, even with concurrent first calls; a failed lookup is
    // remembered too and never retried.
    static const native_calls calls = [] {
        native_calls found;
        if (const HMODULE module = ::GetModuleHandleW(L"ntdll.dll")) {
            found.create_file = look_up<create_file_function>(module, "NtCreateFile");
            found.set_information = look_up<set_information_function>(module, "NtSetInformationFile");
            found.status_to_error = look_up<status_to_error_function>(module, "RtlNtStatusToDosError");
        }
        return found;
    }();
    return calls;
}

bool available()
{
    const auto& calls = ntdll();
    if (calls.create_file && calls.set_information && calls.status_to_error) {
        return true;
    }
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
}

// NtCreateFile's answer when FILE_COMPLETE_IF_OPLOCKED kept it from waiting.
constexpr NTSTATUS oplock_break_in_progress = 0x00000108;

// GetLastError says what status means.
void set_last_error(NTSTATUS status)
{
    ::SetLastError(ntdll().status_to_error(status));
}

// One entry's name: not empty, not "." or "..", without a separator or a
// stream's colon, and short enough for a counted string.
bool is_entry_name(const std::wstring& name)
{
    // For example "a:b" (a stream) and "..\x" are refused. The 32767-character cap keeps the byte
    // length, 2 per character, within a USHORT.
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/:") != std::wstring::npos ||
        name.size() > 32767) {
        ::SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    return true;
}

// The entry when it is a plain folder; otherwise none, with GetLastError
// saying why.
unique_handle plain_folder_only(unique_handle entry)
{
    // A failed open passes through with its GetLastError untouched.
    if (entry.get() == INVALID_HANDLE_VALUE) {
        return entry;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(entry.get(), &information)) {
        // Saved before the reset, because closing the handle may overwrite the last error.
        const DWORD error = ::GetLastError();
        entry.reset();
        ::SetLastError(error);
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    // A reparse point gets its own error, so callers can tell a link or junction from a file.
    if (!is_plain_folder(information.dwFileAttributes)) {
        entry.reset();
        ::SetLastError((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? error_reparse_point
                                                                                          : ERROR_DIRECTORY);
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    return entry;
}

} // namespace

unique_handle open_in_folder(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                             ULONG disposition, ULONG options, ULONG attributes, PSECURITY_DESCRIPTOR descriptor)
{
    if (!available() || !is_entry_name(name)) {
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t*>(name.c_str());
    // UNICODE_STRING counts bytes, with no terminator.
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES object;
    // With folder as the root directory, name is resolved inside that folder only;
    // OBJ_CASE_INSENSITIVE matches names as Win32 calls do.
    InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, descriptor);
    IO_STATUS_BLOCK io{};
    HANDLE opened = INVALID_HANDLE_VALUE;
    // FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE access, so it is always added.
    const NTSTATUS status = ntdll().create_file(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
                                                disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Errors and warnings are negative; informational statuses such as oplock_break_in_progress
    // are positive and still come with a handle.
    if (status < 0) {
        set_last_error(status);
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    unique_handle entry(opened);
    // An open that is still waiting on another program's oplock is closed and reported as a
    // failure, instead of handing out a file that is not yet let go.
    if (status == oplock_break_in_progress) {
        entry.reset();
        set_last_error(status);
        return unique_handle(INVALID_HANDLE_VALUE);
    }
    return entry;
}

unique_handle hold_folder(const boost::filesystem::path& path, ACCESS_MASK extra)
{
    return plain_folder_only(open_entry(path, held_folder_access | extra, held_folder_sharing));
}

unique_handle hold_folder_in(HANDLE folder, const std::wstring& name, ACCESS_MASK extra, ULONG options)
{
    // FILE_OPEN_REPARSE_POINT opens a link itself rather than what it names, so plain_folder_only
    // can see and refuse it. FILE_DIRECTORY_FILE makes the open fail for a file.
    return plain_folder_only(open_in_folder(folder, name, held_folder_access | extra, held_folder_sharing, FILE_OPEN,
                                            options | FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT));
}

std::vector<std::wstring> entry_names(HANDLE folder)
{
    std::vector<std::wstring> found;
    // Aligned for the entries' 64-bit fields.
    std::vector<unsigned long long> buffer(8192);
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(buffer[0]));
    // The first call starts the listing over from the top and later ones continue it. The loop
    // ends on the first failed call, normally at the end of the listing, and returns whatever was
    // found so far.
    auto kind = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder, kind, buffer.data(), size)) {
        kind = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            // FileNameLength is in bytes and has no terminator, so it is divided by the character
            // size.
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                found.push_back(std::move(name));
            }
            // An offset of 0 marks the last entry in this batch.
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
    return found;
}

bool rename_in_folder(HANDLE file, HANDLE folder, const std::wstring& name, bool replace)
{
    if (!available() || !is_entry_name(name)) {
        return false;
    }
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    // The name follows the structure's fixed fields, counted in bytes with no terminator.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    // With RootDirectory set, the new name is taken inside folder, so the file moves there.
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(bytes);
    std::memcpy(info->FileName, name.data(), bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ntdll().set_information(file, &io, info, static_cast<ULONG>(buffer.size()),
                                                    FileRenameInformation);
    if (status < 0) {
        set_last_error(status);
        return false;
    }
    return true;
}

} // namespace orvi::platform::windows
