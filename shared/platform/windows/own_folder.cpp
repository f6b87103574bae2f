#include "shared/platform/own_folder.hpp"

#include <winsock2.h>
#include <windows.h>
#include <winternl.h>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/relative_file.hpp"
#include "shared/platform/windows/security.hpp"
#include "shared/platform/windows/take_folder.hpp"
#include "shared/platform/windows/utf8.hpp"

namespace orvi::platform {

// The held folder opened anew with the right to add files, so that it can be
// flushed too (a flush needs write access).
struct own_folder::handle {
    windows::unique_handle folder;
};

namespace {

using windows::open_in_folder;
using windows::unique_handle;

// Opens never wait on an oplock: they fail at once.
constexpr ULONG entry_options = FILE_OPEN_REPARSE_POINT | FILE_COMPLETE_IF_OPLOCKED;

boost::system::error_code not_open()
{
    return boost::system::errc::make_error_code(boost::system::errc::bad_file_descriptor);
}

std::chrono::system_clock::time_point time_of(const FILETIME& time)
{
    // 100 ns steps since 1601-01-01; 11644473600 s before 1970-01-01.
    const auto steps = (static_cast<long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    const auto since_1970 = std::chrono::duration<long long, std::ratio<1, 10000000>>(steps - 116444736000000000LL);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970));
}

// The entry name itself, opened to read its attributes and rights only (an
// open that takes no part in sharing checks).
own_entry look_at(HANDLE folder, const std::wstring& name)
{
    own_entry entry;
    entry.name = detail::narrow(name);
    const auto opened = open_in_folder(folder, name, FILE_READ_ATTRIBUTES | READ_CONTROL, windows::share_all,
                                       FILE_OPEN, entry_options);
    if (opened.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        entry.kind = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? entry_kind::missing
                                                                                    : entry_kind::other;
        return entry;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(opened.get(), &information)) {
        entry.kind = entry_kind::other;
        return entry;
    }
    const DWORD attributes = information.dwFileAttributes;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        entry.kind = entry_kind::link;
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        entry.kind = entry_kind::folder;
    } else {
        entry.kind = information.nNumberOfLinks == 1 ? entry_kind::file : entry_kind::other;
    }
    boost::system::error_code ec;
    entry.own = entry.kind == entry_kind::file && !windows::rights_fault(opened.get(), ec) && !ec;
    entry.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    entry.modified = time_of(information.ftLastWriteTime);
    return entry;
}

file_read own_rights(HANDLE file, boost::system::error_code& ec)
{
    if (windows::rights_fault(file, ec)) {
        return ec ? file_read::failed : file_read::refused;
    }
    return file_read::read;
}

} // namespace

own_folder::own_folder() = default;
own_folder::~own_folder() = default;
own_folder::own_folder(own_folder&&) noexcept = default;
own_folder& own_folder::operator=(own_folder&&) noexcept = default;

own_folder own_folder::take(const boost::filesystem::path& path, boost::system::error_code& ec)
{
    ec.clear();
    own_folder taken;
    taken.path_ = path;
    auto folder = windows::reopen_held_folder(path, windows::held_folder_access | FILE_ADD_FILE);
    if (folder.get() == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_NOT_READY) {
        // Not one secure_folder holds: held from now on, a plain folder only.
        folder = windows::hold_folder(path, FILE_ADD_FILE);
    }
    if (folder.get() == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return taken;
    }
    taken.folder_ = std::make_unique<handle>();
    taken.folder_->folder = std::move(folder);
    return taken;
}

bool own_folder::is_open() const
{
    return folder_ && folder_->folder.get() != INVALID_HANDLE_VALUE;
}

bool own_folder::in_place() const
{
    // Held without delete sharing: no one can remove, rename or replace it.
    return is_open();
}

std::vector<own_entry> own_folder::entries() const
{
    std::vector<own_entry> found;
    if (!is_open()) {
        return found;
    }
    for (const auto& name : windows::entry_names(folder_->folder.get())) {
        found.push_back(look_at(folder_->folder.get(), name));
    }
    return found;
}

own_entry own_folder::entry(const std::string& name) const
{
    if (!is_open()) {
        own_entry missing;
        missing.name = name;
        missing.kind = entry_kind::other;
        return missing;
    }
    return look_at(folder_->folder.get(), detail::widen(name));
}

file_read own_folder::read(const std::string& name, std::string& text, boost::system::error_code& ec,
                           std::size_t limit) const
{
    ec.clear();
    text.clear();
    if (!is_open()) {
        ec = not_open();
        return file_read::failed;
    }
    const auto file = open_in_folder(folder_->folder.get(), detail::widen(name), GENERIC_READ | READ_CONTROL,
                                     FILE_SHARE_READ, FILE_OPEN, entry_options);
    return windows::read_open_file(file, text, ec, limit, &own_rights);
}

namespace {

// Flushes what the folder open as folder holds: its entries are on the disk.
bool flush_folder(HANDLE folder, boost::system::error_code& ec)
{
    if (!::FlushFileBuffers(folder)) {
        ec = windows::last_error();
        return false;
    }
    return true;
}

} // namespace

write_stage own_folder::replace(const std::string& name, const std::string& text, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = not_open();
        return write_stage::create;
    }
    const auto descriptor = windows::own_descriptor(rights::own_object::private_file, ec);
    if (ec) {
        return write_stage::create;
    }
    // Write-through: the rename made through this handle is on the disk when it returns.
    auto file = open_in_folder(folder_->folder.get(), detail::widen(temporary_name(name)),
                               GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                               FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | entry_options,
                               FILE_ATTRIBUTE_NORMAL, descriptor.get());
    if (file.get() == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return write_stage::create;
    }
    if (!windows::write_all(file.get(), text.data(), text.size()) || !::FlushFileBuffers(file.get()) ||
        !windows::rename_in_folder(file.get(), folder_->folder.get(), detail::widen(name), true)) {
        ec = windows::last_error();
        // Gone from the disk too (deleted as the handle closes): a power cut
        // must not bring back a change answered as not made.
        windows::delete_open_file(file.get());
        file.reset();
        boost::system::error_code ignored;
        flush_folder(folder_->folder.get(), ignored);
        return write_stage::write;
    }
    if (!::FlushFileBuffers(file.get()) || !flush_folder(folder_->folder.get(), ec)) {
        if (!ec) {
            ec = windows::last_error();
        }
        return write_stage::write;
    }
    return write_stage::none;
}

namespace {

bool rename_entry(HANDLE folder, const std::string& from, const std::string& to, bool replace,
                  boost::system::error_code& ec)
{
    ec.clear();
    const auto entry = open_in_folder(folder, detail::widen(from), DELETE, windows::share_all, FILE_OPEN,
                                      FILE_WRITE_THROUGH | entry_options);
    if (entry.get() == INVALID_HANDLE_VALUE ||
        !windows::rename_in_folder(entry.get(), folder, detail::widen(to), replace)) {
        ec = windows::last_error();
        return false;
    }
    return flush_folder(folder, ec);
}

} // namespace

bool own_folder::rename(const std::string& from, const std::string& to, boost::system::error_code& ec) const
{
    if (!is_open()) {
        ec = not_open();
        return false;
    }
    return rename_entry(folder_->folder.get(), from, to, false, ec);
}

bool own_folder::rename_over(const std::string& from, const std::string& to, boost::system::error_code& ec) const
{
    if (!is_open()) {
        ec = not_open();
        return false;
    }
    return rename_entry(folder_->folder.get(), from, to, true, ec);
}

bool own_folder::remove(const std::string& name, boost::system::error_code& ec) const
{
    ec.clear();
    if (!is_open()) {
        ec = not_open();
        return false;
    }
    {
        // Removed once this, the last handle, is closed.
        const auto entry = open_in_folder(folder_->folder.get(), detail::widen(name), DELETE,
                                          windows::share_all, FILE_OPEN,
                                          FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | entry_options);
        if (entry.get() == INVALID_HANDLE_VALUE || !windows::delete_open_file(entry.get())) {
            const DWORD error = ::GetLastError();
            ec = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                     ? boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory)
                     : boost::system::error_code(static_cast<int>(error), boost::system::system_category());
            return false;
        }
    }
    return flush_folder(folder_->folder.get(), ec);
}

void own_folder::make_private(const std::string&) const {}

std::intptr_t own_folder::native() const
{
    return is_open() ? reinterpret_cast<std::intptr_t>(folder_->folder.get()) : -1;
}

} // namespace orvi::platform
