#include "shared/platform/process.hpp"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <cwctype>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/process/exception.hpp>
#include <openssl/rand.h>

#include "shared/platform/command_line.hpp"
#include "shared/platform/windows/last_error.hpp"

namespace orvi::platform {

namespace bp = boost::process;

namespace {

[[noreturn]] void fail(DWORD code)
{
    throw bp::process_error(std::error_code(static_cast<int>(code), std::system_category()), " CreateProcess failed");
}


// Narrow text is UTF-8 here, whatever the ANSI code page is.
std::wstring widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        fail(ERROR_NO_UNICODE_TRANSLATION);
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                          size);
    return wide;
}

bool has_exe_extension(const std::wstring& name)
{
    const auto dot = name.find_last_of(L".\\/");
    if (dot == std::wstring::npos || name[dot] != L'.') {
        return false;
    }
    std::wstring extension = name.substr(dot);
    for (auto& c : extension) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return extension == L".exe";
}

bool is_program_file(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program a command line's first word names: a path is taken as it is, a
// bare name is looked for in the folders of PATH, in order. Only .exe files
// are started (a batch file would run the command interpreter); a name
// without an extension gets ".exe".
std::wstring find_program(std::wstring name)
{
    if (name.empty()) {
        fail(ERROR_FILE_NOT_FOUND);
    }
    if (!has_exe_extension(name)) {
        const auto separator = name.find_last_of(L"\\/:");
        const auto file = separator == std::wstring::npos ? name : name.substr(separator + 1);
        if (file.find(L'.') != std::wstring::npos) {
            fail(ERROR_BAD_EXE_FORMAT);
        }
        name += L".exe";
    }
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        return name;
    }
    const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    std::wstring path(size, L'\0');
    if (size > 0) {
        path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
    }
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find(L';', begin);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        std::wstring folder = path.substr(begin, end - begin);
        begin = end + 1;
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (folder.empty()) {
            continue;
        }
        if (folder.back() != L'\\' && folder.back() != L'/') {
            folder += L'\\';
        }
        if (is_program_file(folder + name)) {
            return folder + name;
        }
    }
    fail(ERROR_FILE_NOT_FOUND);
}

// Owns a handle; closes it when it goes.
class handle_guard {
public:
    explicit handle_guard(HANDLE handle = nullptr) : handle_(handle) {}
    ~handle_guard() { reset(); }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset()
    {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

// An inheritable duplicate of a handle, for one CreateProcess call: the
// original stays uninheritable, so a child started at the same time on
// another thread gets no copy of it.
HANDLE inheritable_copy(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        fail(::GetLastError());
    }
    return copy;
}

// Attribute list that lets the child inherit the given handles and no others.
class inherited_handles {
public:
    explicit inherited_handles(std::vector<HANDLE> handles) : handles_(std::move(handles))
    {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            fail(::GetLastError());
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            fail(error);
        }
    }
    ~inherited_handles() { ::DeleteProcThreadAttributeList(list_); }
    inherited_handles(const inherited_handles&) = delete;
    inherited_handles& operator=(const inherited_handles&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends every process in it when its last handle is closed.
HANDLE kill_on_close_job()
{
    handle_guard job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        return nullptr;
    }
    return job.release();
}

// Only SYSTEM and Administrators, nothing inherited from the parent folder.
const wchar_t* const pipe_access = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::wstring random_pipe_name()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no random pipe name");
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring name = L"\\\\.\\pipe\\velmod-";
    for (const unsigned char b : bytes) {
        name += digits[b >> 4];
        name += digits[b & 0x0f];
    }
    return name;
}

// The null device, for a child's standard input; not inheritable.
HANDLE null_device()
{
    const HANDLE device = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        fail(::GetLastError());
    }
    return device;
}

} // namespace

output_pipe::output_pipe(boost::asio::io_context& context) : reader_(context)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe_access, SDDL_REVISION_1, &descriptor,
                                                                 nullptr)) {
        throw std::system_error(windows::last_std_error(), "pipe security descriptor");
    }
    SECURITY_ATTRIBUTES security{static_cast<DWORD>(sizeof(security)), descriptor, FALSE};
    const auto name = random_pipe_name();
    // Ours alone: a name someone made first fails here instead of joining
    // their pipe, and a client from another machine is refused.
    handle_guard server(::CreateNamedPipeW(name.c_str(),
                                           PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, 0, 65536, 0, &security));
    const auto server_error = windows::last_std_error();
    ::LocalFree(descriptor);
    if (server.get() == INVALID_HANDLE_VALUE) {
        throw std::system_error(server_error, "CreateNamedPipe failed");
    }
    // The child's end: plain (not overlapped) writes, as a console program expects.
    handle_guard client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (client.get() == INVALID_HANDLE_VALUE) {
        throw std::system_error(windows::last_std_error(), "pipe client end");
    }
    ULONG client_process = 0;
    if (!::GetNamedPipeClientProcessId(server.get(), &client_process) || client_process != ::GetCurrentProcessId()) {
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "pipe joined by another process");
    }
    boost::system::error_code error;
    reader_.assign(server.get(), error);
    if (error) {
        throw std::system_error(error, "pipe reader");
    }
    server.release();
    child_end_ = client.release();
}

output_pipe::~output_pipe()
{
    close_child_end();
}

bool output_pipe::child_end_open() const
{
    return child_end_ != nullptr;
}

void output_pipe::close_child_end()
{
    if (child_end_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(child_end_));
        child_end_ = nullptr;
    }
}

struct child_process::state {
    HANDLE process = nullptr;
    // Holds the child and what it starts; empty when the system refused one
    // (a job inside a job before Windows 8), then only the child is ended.
    HANDLE job = nullptr;
    DWORD id = 0;
    // Held over the end of the job and the reap, so that terminate() and
    // wait() on two threads see one outcome; guards what follows.
    std::mutex lock;
    bool reaped = false;
    int exit_code = 0;
};

namespace {

std::unique_ptr<child_process::state> launch(const std::wstring& program, std::wstring command_line,
                                             HANDLE std_out, HANDLE std_err)
{
    if (!has_exe_extension(program)) {
        fail(ERROR_BAD_EXE_FORMAT);
    }
    const handle_guard null_input(null_device());
    const handle_guard in_source(inheritable_copy(null_input.get()));
    const handle_guard out_sink(inheritable_copy(std_out));
    const handle_guard err_sink(inheritable_copy(std_err));
    const inherited_handles inherited({in_source.get(), out_sink.get(), err_sink.get()});

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_source.get();
    startup.StartupInfo.hStdOutput = out_sink.get();
    startup.StartupInfo.hStdError = err_sink.get();
    startup.lpAttributeList = inherited.list();

    handle_guard job(kill_on_close_job());
    std::vector<wchar_t> text(command_line.begin(), command_line.end());
    text.push_back(L'\0');
    PROCESS_INFORMATION information{};
    // Suspended until it is in the job, so nothing it starts escapes the job.
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(program.c_str(), text.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &startup.StartupInfo, &information)) {
        fail(::GetLastError());
    }
    handle_guard process(information.hProcess);
    const handle_guard thread(information.hThread);
    if (job.get() != nullptr && !::AssignProcessToJobObject(job.get(), process.get())) {
        job.reset();
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const DWORD error = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        fail(error);
    }

    auto started = std::make_unique<child_process::state>();
    started->process = process.release();
    started->job = job.release();
    started->id = information.dwProcessId;
    return started;
}

} // namespace

child_process::child_process(const std::string& command_line, output_pipe& std_out, output_pipe& std_err)
{
    const auto words = split_command_line(command_line);
    const std::wstring program = find_program(widen(words.front()));
    std::wstring line = L"\"" + program + L"\"";
    for (auto word = words.begin() + 1; word != words.end(); ++word) {
        line += L' ';
        line += widen(quote_command_line_argument(*word));
    }
    state_ = launch(program, std::move(line), static_cast<HANDLE>(std_out.child_end_),
                    static_cast<HANDLE>(std_err.child_end_));
    std_out.close_child_end();
    std_err.close_child_end();
}

child_process::child_process(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
                             output_pipe& std_out, output_pipe& std_err)
{
    if (program.empty()) {
        fail(ERROR_FILE_NOT_FOUND);
    }
    // A program path never holds a double quote.
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const auto& argument : arguments) {
        line += L' ';
        line += widen(quote_command_line_argument(argument));
    }
    state_ = launch(program.native(), std::move(line), static_cast<HANDLE>(std_out.child_end_),
                    static_cast<HANDLE>(std_err.child_end_));
    std_out.close_child_end();
    std_err.close_child_end();
}

child_process::~child_process()
{
    if (!state_) {
        return;
    }
    terminate();
    ::WaitForSingleObject(state_->process, INFINITE);
    if (state_->job != nullptr) {
        ::CloseHandle(state_->job);
    }
    ::CloseHandle(state_->process);
}

int child_process::id() const
{
    return static_cast<int>(state_->id);
}

// The process handle stays open until destruction: its id and its job are
// never another process's.
void child_process::reap()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->reaped) {
        return;
    }
    if (state_->job != nullptr) {
        ::TerminateJobObject(state_->job, 1);
    }
    DWORD code = 0;
    state_->exit_code = ::GetExitCodeProcess(state_->process, &code) ? static_cast<int>(code) : -1;
    state_->reaped = true;
}

int child_process::wait()
{
    // Not under the lock: terminate() may end the child meanwhile.
    if (::WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0) {
        throw bp::process_error(windows::last_std_error(), "WaitForSingleObject failed");
    }
    reap();
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->exit_code;
}

bool child_process::try_wait()
{
    if (::WaitForSingleObject(state_->process, 0) != WAIT_OBJECT_0) {
        return false;
    }
    reap();
    return true;
}

std::error_code child_process::terminate()
{
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->reaped) {
        return {};
    }
    if (state_->job != nullptr) {
        if (!::TerminateJobObject(state_->job, 1)) {
            return windows::last_std_error();
        }
        return {};
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(state_->process, &code)) {
        return windows::last_std_error();
    }
    if (code == STILL_ACTIVE && !::TerminateProcess(state_->process, 1)) {
        return windows::last_std_error();
    }
    return {};
}

} // namespace orvi::platform
