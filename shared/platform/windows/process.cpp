#include "shared/platform/process.hpp"

#include <winsock2.h>
#include <windows.h>

#include <system_error>
#include <utility>
#include <vector>

#include <boost/process/exception.hpp>

namespace orvi::platform {

namespace bp = boost::process;

namespace {

[[noreturn]] void fail(DWORD code)
{
    throw bp::process_error(std::error_code(static_cast<int>(code), std::system_category()), " CreateProcess failed");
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

} // namespace

struct child_process::state {
    HANDLE process = nullptr;
    DWORD id = 0;
    bool reaped = false;
    int exit_code = 0;
};

child_process::child_process(const std::string& command_line, bp::async_pipe& std_out, bp::async_pipe& std_err)
{
    HANDLE out_sink = std_out.native_sink();
    HANDLE err_sink = std_err.native_sink();
    for (HANDLE sink : {out_sink, err_sink}) {
        if (!::SetHandleInformation(sink, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            fail(::GetLastError());
        }
    }
    const inherited_handles inherited({out_sink, err_sink});

    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = INVALID_HANDLE_VALUE;
    startup.StartupInfo.hStdOutput = out_sink;
    startup.StartupInfo.hStdError = err_sink;
    startup.lpAttributeList = inherited.list();

    // The whole text is the command line: the system finds the program from its first word.
    std::vector<char> text(command_line.begin(), command_line.end());
    text.push_back('\0');
    PROCESS_INFORMATION information{};
    if (!::CreateProcessA(nullptr, text.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                          nullptr, &startup.StartupInfo, &information)) {
        fail(::GetLastError());
    }
    ::CloseHandle(information.hThread);
    state_ = std::make_unique<state>();
    state_->process = information.hProcess;
    state_->id = information.dwProcessId;

    boost::system::error_code ignored;
    std::move(std_out).sink().close(ignored);
    std::move(std_err).sink().close(ignored);
}

child_process::~child_process()
{
    if (!state_) {
        return;
    }
    if (!state_->reaped) {
        ::TerminateProcess(state_->process, 1);
        ::WaitForSingleObject(state_->process, INFINITE);
    }
    ::CloseHandle(state_->process);
}

int child_process::id() const
{
    return static_cast<int>(state_->id);
}

int child_process::wait()
{
    if (!state_->reaped) {
        DWORD code = 0;
        if (::WaitForSingleObject(state_->process, INFINITE) != WAIT_OBJECT_0 ||
            !::GetExitCodeProcess(state_->process, &code)) {
            throw bp::process_error(std::error_code(static_cast<int>(::GetLastError()), std::system_category()),
                                    "WaitForSingleObject failed");
        }
        state_->exit_code = static_cast<int>(code);
        state_->reaped = true;
    }
    return state_->exit_code;
}

void child_process::terminate()
{
    if (!state_->reaped) {
        ::TerminateProcess(state_->process, 1);
    }
}

} // namespace orvi::platform
