// Checks of the Windows side of the platform layer. Usage:
//   velmod_windows_checks <folder of PEM certificates>
// Prints one line per failed check and exits with the number of failures.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "shared/platform/administered_file.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/drive_path.hpp"
#include "shared/platform/environment.hpp"
#include "shared/platform/event_log.hpp"
#include "shared/platform/listener_socket.hpp"
#include "shared/platform/named_file.hpp"
#include "shared/platform/own_folder.hpp"
#include "shared/platform/pinned_folder.hpp"
#include "shared/platform/process_identity.hpp"
#include "shared/platform/trust_store.hpp"
#include "shared/platform/windows/regular_file.hpp"
#include "shared/platform/windows/security.hpp"
#include "shared/platform/windows/take_folder.hpp"
#include "shared/process/command.hpp"
#include "tests/shared/platform/own_rights_cases.hpp"
#include "tests/support/pinned_folder_contract.hpp"

namespace {

namespace platform = orvi::platform;
namespace fs = boost::filesystem;

int failures = 0;

void check(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// Real Windows leaves an earlier last error in place when GetModuleFileNameW
// succeeds; Wine clears it. The program's import of the function is sent to
// a wrapper that behaves as Windows does.
using module_file_name_function = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
module_file_name_function real_module_file_name = nullptr;

DWORD WINAPI windows_module_file_name(HMODULE module, LPWSTR buffer, DWORD size)
{
    const DWORD earlier = ::GetLastError();
    const DWORD length = real_module_file_name(module, buffer, size);
    if (length != 0 && length < size) {
        ::SetLastError(earlier);
    }
    return length;
}

bool redirect_import(const char* dll, const char* function, void* replacement, void** original)
{
    auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* imports = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; imports->Name != 0; ++imports) {
        if (::_stricmp(reinterpret_cast<const char*>(base + imports->Name), dll) != 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imports->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
            *original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
            return true;
        }
    }
    return false;
}

void executable_directory_after_an_earlier_error()
{
    void* original = nullptr;
    check(redirect_import("kernel32.dll", "GetModuleFileNameW", reinterpret_cast<void*>(&windows_module_file_name),
                          &original),
          "GetModuleFileNameW is imported from kernel32.dll");
    real_module_file_name = reinterpret_cast<module_file_name_function>(original);
    if (real_module_file_name == nullptr) {
        return;
    }
    wchar_t own[MAX_PATH * 4];
    const DWORD length = real_module_file_name(nullptr, own, MAX_PATH * 4);
    const fs::path expected = fs::path(std::wstring(own, length)).parent_path();

    ::SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        const fs::path directory = platform::executable_directory();
        check(directory == expected, "executable_directory after a last error: " + directory.string());
    } catch (const std::exception& e) {
        check(false, std::string("executable_directory after a last error threw: ") + e.what());
    }
}

void environment_in_utf8()
{
    const std::string name = "VELMOD_CHECK_\xc3\x84";      // VELMOD_CHECK_Ä
    const std::string value = "C:\\Donn\xc3\xa9" "es\\\xce\xa9"; // C:\Données\Ω
    ::SetEnvironmentVariableW(L"VELMOD_CHECK_\u00c4", L"C:\\Donn\u00e9es\\\u03a9");
    const auto read = platform::environment_variable(name);
    check(read && *read == value, "environment variable read as UTF-8");
    ::SetEnvironmentVariableW(L"VELMOD_CHECK_\u00c4", L"");
    const auto empty = platform::environment_variable(name);
    check(empty && empty->empty(), "an empty environment variable is empty, not unset");
    ::SetEnvironmentVariableW(L"VELMOD_CHECK_\u00c4", nullptr);
    check(!platform::environment_variable(name), "an unset environment variable has no value");
    const std::string long_value(5000, 'x');
    ::SetEnvironmentVariableA("VELMOD_CHECK_LONG", long_value.c_str());
    const auto long_read = platform::environment_variable("VELMOD_CHECK_LONG");
    check(long_read && *long_read == long_value, "a value longer than the first buffer");
}

X509* read_certificate(const fs::path& file)
{
    BIO* bio = BIO_new_file(file.string().c_str(), "r");
    if (bio == nullptr) {
        return nullptr;
    }
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

bool add_to_machine_store(const wchar_t* store_name, X509* certificate, PCCERT_CONTEXT* added = nullptr)
{
    HCERTSTORE store =
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store_name);
    if (store == nullptr) {
        return false;
    }
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    const BOOL ok = length > 0 && ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der,
                                                                     static_cast<DWORD>(length),
                                                                     CERT_STORE_ADD_REPLACE_EXISTING, added);
    OPENSSL_free(der);
    ::CertCloseStore(store, 0);
    return ok != FALSE;
}

bool verifies(X509_STORE* store, X509* leaf)
{
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf, nullptr);
    const bool ok = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    return ok;
}

// Roots in the machine's ROOT store anchor TLS servers unless Windows
// distrusts them or limits them to other uses.
void trust_store_follows_windows(const fs::path& certificates)
{
    auto load = [&](const char* name) {
        X509* certificate = read_certificate(certificates / (std::string(name) + ".pem"));
        check(certificate != nullptr, std::string("read ") + name);
        return certificate;
    };
    X509* good_ca = load("good_ca");
    X509* client_ca = load("client_ca");
    X509* restricted_ca = load("restricted_ca");
    X509* disallowed_ca = load("disallowed_ca");
    if (failures != 0) {
        return;
    }
    check(add_to_machine_store(L"ROOT", good_ca), "add good_ca");
    check(add_to_machine_store(L"ROOT", client_ca), "add client_ca");
    PCCERT_CONTEXT restricted = nullptr;
    check(add_to_machine_store(L"ROOT", restricted_ca, &restricted), "add restricted_ca");
    if (restricted != nullptr) {
        // Windows limits a root through this property of the stored certificate.
        LPSTR client_authentication = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
        CERT_ENHKEY_USAGE usage{1, &client_authentication};
        check(::CertSetEnhancedKeyUsage(restricted, &usage) != FALSE, "restrict restricted_ca");
        ::CertFreeCertificateContext(restricted);
    }
    check(add_to_machine_store(L"ROOT", disallowed_ca), "add disallowed_ca");
    check(add_to_machine_store(L"Disallowed", disallowed_ca), "distrust disallowed_ca");

    platform::x509_store_ptr store = platform::system_certificate_store(L"ROOT");
    check(store != nullptr, "the ROOT store opens");
    if (!store) {
        return;
    }
    const struct {
        const char* leaf;
        bool trusted;
    } cases[] = {
        {"good_leaf", true},
        {"client_leaf", false},
        {"restricted_leaf", false},
        {"disallowed_leaf", false},
        {"unknown_leaf", false},
        {"unknown_leaf", false},
    };
    for (const auto& c : cases) {
        X509* leaf = load(c.leaf);
        if (leaf == nullptr) {
            continue;
        }
        check(verifies(store.get(), leaf) == c.trusted,
              std::string(c.leaf) + (c.trusted ? " verifies" : " does not verify"));
        X509_free(leaf);
    }
    check(!platform::system_certificate_store(L"NO SUCH STORE"), "a store that does not exist is not created");
    for (X509* certificate : {good_ca, client_ca, restricted_ca, disallowed_ca}) {
        X509_free(certificate);
    }
}

// A port held for exclusive use by another socket is bound once it is free.
void bind_waits_for_the_port()
{
    using boost::asio::ip::tcp;
    boost::asio::io_context context;
    tcp::acceptor holder(context);
    boost::system::error_code error;
    holder.open(tcp::v4(), error);
    platform::set_listener_address_option(holder, error);
    check(!error, "exclusive address use: " + error.message());
    holder.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
    holder.listen();
    const tcp::endpoint endpoint = holder.local_endpoint();

    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.close();
    });
    tcp::acceptor acceptor(context);
    acceptor.open(tcp::v4());
    platform::set_listener_address_option(acceptor, error);
    const auto start = std::chrono::steady_clock::now();
    platform::bind_listener(acceptor, endpoint, error);
    release.join();
    check(!error, "bind once the port is free: " + error.message());
    check(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1000),
          "the bind waited for the port");
}

// The event source names this program as the file of its message text.
void event_source_registered()
{
    const wchar_t* source = L"VELMOD_CHECKS";
    check(platform::report_event(source, platform::event_type::information, source, L"check"),
          "an event is written");
    wchar_t value[MAX_PATH * 4] = {};
    DWORD size = sizeof(value);
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE,
                                          L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VELMOD_CHECKS",
                                          L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                                          &size);
    wchar_t own[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
    check(status == ERROR_SUCCESS && std::wstring(value) == std::wstring(own, length),
          "EventMessageFile names the program");
}

// The running service answers INTERROGATE with its state. (Whether a control
// it does not handle is refused cannot be seen here: Wine's ControlService
// does not pass on the service's answer.)
void service_controls(const std::wstring& name)
{
    SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr
                                           : ::OpenServiceW(manager, name.c_str(),
                                                            SERVICE_INTERROGATE | SERVICE_QUERY_STATUS);
    check(service != nullptr, "open the service");
    if (service != nullptr) {
        SERVICE_STATUS status{};
        check(::ControlService(service, SERVICE_CONTROL_INTERROGATE, &status) != FALSE, "INTERROGATE is answered");
        check(status.dwCurrentState == SERVICE_RUNNING, "INTERROGATE answers RUNNING");
        ::CloseServiceHandle(service);
    }
    if (manager != nullptr) {
        ::CloseServiceHandle(manager);
    }
}

// A child's output comes through the pipes of the platform layer, and its
// standard input is the null device: a program that reads it ends at once.
void children_read_nothing_and_write_through_their_pipes()
{
    try {
        const auto echoed = orvi::process::run_command("cmd /c echo hello", std::chrono::seconds(30));
        check(echoed.exit_code == 0 && echoed.std_out.find("hello") != std::string::npos,
              "a child's output reaches its pipe: '" + echoed.std_out + "'");
        // Ends within the time limit (which throws otherwise) with nothing read.
        const auto reader = orvi::process::run_command("findstr x", std::chrono::seconds(30));
        check(reader.std_out.empty(), "a child reading its input finds nothing: '" + reader.std_out + "'");
    } catch (const std::exception& e) {
        check(false, std::string("a child could not be run: ") + e.what());
    }
}

// Run as a child of the checks: prints the limit flags of the job it runs in,
// in hex, or "none" outside a job.
int print_job_limits()
{
    BOOL in_job = FALSE;
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) || !in_job) {
        std::printf("none\n");
        return 0;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    if (!::QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof(limits), nullptr)) {
        std::printf("unreadable %lu\n", static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    std::printf("%lx\n", static_cast<unsigned long>(limits.BasicLimitInformation.LimitFlags));
    return 0;
}

// Every child runs in a job that ends it once the last handle to the job is
// closed (the service's, however the service ends), and that it may not
// leave.
void children_run_in_a_job_that_ends_them_with_the_service()
{
    try {
        const auto self = platform::executable_directory() / "velmod_windows_checks.exe";
        const auto shown = orvi::process::run_command("\"" + self.string() + "\" --job-limits", std::chrono::seconds(30));
        unsigned long flags = 0;
        try {
            flags = std::stoul(shown.std_out, nullptr, 16);
        } catch (const std::exception&) {
            check(false, "a child runs in a job: '" + shown.std_out + "'");
            return;
        }
        // Wine keeps a job's limits to itself and reports none; Windows
        // reports at least the one set.
        if (flags == 0) {
            std::printf("note: the job's limit flags are not reported here\n");
            return;
        }
        check((flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) != 0, "the child's job ends it when closed: " + shown.std_out);
        check((flags & (JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK)) == 0,
              "the child's children cannot leave its job: " + shown.std_out);
    } catch (const std::exception& e) {
        check(false, std::string("a child could not be run: ") + e.what());
    }
}

void write_text(const fs::path& path, const std::string& text)
{
    fs::ofstream out(path, std::ios::binary);
    out << text;
}

bool renamed(const fs::path& from, const fs::path& to, DWORD& error)
{
    const bool ok = ::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != FALSE;
    error = ok ? 0 : ::GetLastError();
    return ok;
}

// A file a setting names is read through plain folders, by its full or a
// relative path; below a directory link it is refused (where a link can be
// made here). While it is read, the folders above it are held: none can be
// renamed, and so none replaced by a junction, until the read is done.
void named_files_are_reached_without_a_link()
{
    const auto top = fs::temp_directory_path() / fs::unique_path("orvi-named-%%%%-%%%%");
    fs::create_directories(top / "real");
    fs::ofstream(top / "real" / "named.pem", std::ios::binary) << "pem";
    const auto read = [](const fs::path& path) {
        std::string text;
        boost::system::error_code ec;
        const auto outcome = platform::read_named_file(path, text, ec, 4096);
        if (outcome == platform::file_read::read && text == "pem") {
            return std::string("read");
        }
        return outcome == platform::file_read::refused ? std::string("refused") : "failed: " + ec.message();
    };
    const auto plain = top / "real" / "named.pem";
    check(read(plain) == "read", "a named file in plain folders: " + read(plain));
    {
        std::vector<platform::windows::unique_handle> held;
        boost::system::error_code ec;
        check(platform::windows::hold_folders_above(plain, held, ec) == platform::file_read::read,
              "the folders above a named file are held: " + ec.message());
        DWORD error = 0;
        for (const auto& folder : {top / "real", top}) {
            check(!renamed(folder, top.parent_path() / (top.filename().string() + "-swapped"), error) &&
                      error == ERROR_SHARING_VIOLATION,
                  "a folder above a named file being read cannot be renamed: " + folder.string() + ": " +
                      std::to_string(error));
        }
        held.clear();
        check(renamed(top / "real", top / "moved", error) && renamed(top / "moved", top / "real", error),
              "the folders are free once the read is done: " + std::to_string(error));
    }
    const auto previous = fs::current_path();
    fs::current_path(top);
    const fs::path relative = "real\\..\\real\\named.pem";
    check(read(relative) == "failed: " + platform::make_error_code(platform::drive_path::relative).message(),
          "a named file by a relative path is refused: " + read(relative));
    fs::current_path(previous);
    const auto linked = top / "linked";
    ::CreateSymbolicLinkW(linked.wstring().c_str(), (top / "real").wstring().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
    const DWORD attributes = ::GetFileAttributesW(linked.wstring().c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        check(read(linked / "named.pem") == "refused", "a named file below a directory link: " +
                                                           read(linked / "named.pem"));
    } else {
        std::printf("note: no directory link could be made here\n");
    }
    boost::system::error_code ignored;
    fs::remove_all(top, ignored);
}

// A path a setting names that is not a full path on a local drive is refused
// with its reason before anything is opened: a pipe served here sees no
// client, whatever form of its name is given.
void named_paths_off_a_local_drive_are_refused()
{
    const std::wstring pipe_name = L"velmod-checks-" + std::to_wstring(::GetCurrentProcessId());
    const platform::windows::unique_handle pipe(
        ::CreateNamedPipeW((L"\\\\.\\pipe\\" + pipe_name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                           PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
    OVERLAPPED waiting{};
    const platform::windows::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    waiting.hEvent = event.get();
    const bool listening = pipe.get() != INVALID_HANDLE_VALUE && event.get() != nullptr &&
                           !::ConnectNamedPipe(pipe.get(), &waiting) && ::GetLastError() == ERROR_IO_PENDING;
    check(listening, "a pipe is served for the checks");
    const auto drive = fs::temp_directory_path().wstring().substr(0, 2);
    const struct {
        std::wstring path;
        platform::drive_path fault;
    } cases[] = {
        {L"\\\\.\\pipe\\" + pipe_name, platform::drive_path::device},
        {L"//./pipe/" + pipe_name, platform::drive_path::device},
        {L"\\\\?\\pipe\\" + pipe_name, platform::drive_path::device},
        {L"\\??\\pipe\\" + pipe_name, platform::drive_path::device},
        {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + pipe_name, platform::drive_path::device},
        {L"\\\\127.0.0.1\\pipe\\" + pipe_name, platform::drive_path::network},
        {L"\\\\host.invalid\\share\\x.pem", platform::drive_path::network},
        {L"\\\\?\\UNC\\host.invalid\\share\\x.pem", platform::drive_path::device},
        {L"\\\\?\\" + drive + L"\\x.pem", platform::drive_path::device},
        {drive + L"x.pem", platform::drive_path::drive_relative},
        {L"\\x.pem", platform::drive_path::rooted},
        {L"x.pem", platform::drive_path::relative},
        {drive + L"\\x.pem:stream", platform::drive_path::stream},
    };
    for (const auto& c : cases) {
        const std::string shown(c.path.begin(), c.path.end());
        std::string text;
        boost::system::error_code ec;
        const auto outcome = platform::read_named_file(fs::path(c.path), text, ec, 4096);
        check(outcome == platform::file_read::failed && ec == platform::make_error_code(c.fault),
              shown + " refused as " + platform::make_error_code(c.fault).message() + ", not '" + ec.message() + "'");
    }
    check(!listening || ::WaitForSingleObject(event.get(), 0) == WAIT_TIMEOUT,
          "no open of the refused paths reached the pipe");
    if (listening) {
        ::CancelIo(pipe.get());
    }
}

// Run as a child of the checks: prints whether never_a_child holds for the
// id given (its parent's).
int print_never_a_child(const std::string& id)
{
    std::printf("%s\n", platform::never_a_child(std::stoi(id)) ? "yes" : "no");
    return 0;
}

// A record naming this process or its parent never makes the service end it.
void own_processes_are_never_a_child()
{
    const int self = static_cast<int>(::GetCurrentProcessId());
    check(platform::never_a_child(0) && platform::never_a_child(-1), "never_a_child: 0 and below");
    std::error_code ec;
    check(platform::end_process({self, 0, {}}, std::chrono::milliseconds(0), ec) == platform::process_end::not_a_child,
          "end_process leaves this process alone");
    try {
        const auto program = platform::executable_directory() / "velmod_windows_checks.exe";
        const auto shown = orvi::process::run_command(
            "\"" + program.string() + "\" --never-a-child " + std::to_string(self), std::chrono::seconds(30));
        check(shown.std_out.rfind("yes", 0) == 0, "never_a_child: the parent: '" + shown.std_out + "'");
    } catch (const std::exception& e) {
        check(false, std::string("a child could not be run: ") + e.what());
    }
}

// A security descriptor held in memory, from SDDL text.
platform::windows::local_memory descriptor_of(const std::string& sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring text(sddl.begin(), sddl.end());
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        check(false, "SDDL not taken: " + sddl);
    }
    return platform::windows::local_memory(descriptor);
}

// The check velmod runs on what it reads back, over descriptors as Windows
// builds them: what velmod writes passes, what others could make does not.
// (Wine reports a descriptor made from the mode bits for every real file, so
// the descriptors are held in memory.)
void own_rights_as_windows_reads_them()
{
    for (const auto& c : orvi::test::own_rights_cases()) {
        const auto descriptor = descriptor_of(c.sddl);
        if (!descriptor) {
            continue;
        }
        const auto fault =
            platform::windows::rights_fault(descriptor.get(), orvi::test::rights_case_account).value_or("");
        check(fault == c.fault, c.name + ": '" + fault + "', not '" + c.fault + "'");
    }
    // A null access list lets everyone in. (Wine reads "D:NO_ACCESS_CONTROL"
    // as an empty list, which lets no one in: this one is made by hand.)
    SECURITY_DESCRIPTOR open_to_all{};
    PSID administrators = nullptr;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    if (::InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION) &&
        ::AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                   0, 0, &administrators)) {
        ::SetSecurityDescriptorOwner(&open_to_all, administrators, FALSE);
        ::SetSecurityDescriptorDacl(&open_to_all, TRUE, nullptr, FALSE);
        check(platform::windows::rights_fault(&open_to_all, orvi::test::rights_case_account).value_or("") ==
                  "it has no access list: everyone may change it",
              "a null access list");
        ::FreeSid(administrators);
    }

    // The descriptors velmod creates with hold these entries, protected.
    for (const auto object : {platform::rights::own_object::private_file, platform::rights::own_object::public_file,
                              platform::rights::own_object::folder}) {
        const std::string name = "own descriptor " + std::to_string(static_cast<int>(object));
        boost::system::error_code ec;
        const auto descriptor = platform::windows::own_descriptor(object, ec);
        check(!ec && descriptor, name + " is made: " + ec.message());
        if (!descriptor) {
            continue;
        }
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL list = nullptr;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        check(::GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted) && present &&
                  list != nullptr && list->AceCount == platform::rights::own_entries(object).size(),
              name + " holds its entries");
        check(::GetSecurityDescriptorControl(descriptor.get(), &control, &revision) &&
                  (control & SE_DACL_PROTECTED) != 0,
              name + " is protected");
    }
}

// The check of a file a setting names, and of every folder on the way to
// it, over descriptors as Windows builds them: what administrators alone may
// change passes, whoever may read it; what anyone else may change does not.
void administered_rights_as_windows_reads_them()
{
    for (const auto& c : orvi::test::administered_rights_cases()) {
        const auto descriptor = descriptor_of(c.sddl);
        if (!descriptor) {
            continue;
        }
        const auto fault =
            platform::windows::administered_fault(descriptor.get(), orvi::test::rights_case_account, c.object)
                .value_or("");
        check(fault == c.fault, c.name + ": '" + fault + "', not '" + c.fault + "'");
    }
}

// A file a setting names is read through folders that are held and judged
// on the way down, and judged itself, as Wine reports the rights of what
// this program made; one that is not there, or not a full path, is not.
void administered_files_are_read_through_judged_folders()
{
    const auto top = fs::temp_directory_path() / fs::unique_path("orvi-administered-%%%%-%%%%");
    fs::create_directories(top);
    fs::ofstream(top / "named.pem", std::ios::binary) << "pem";
    const auto read = [](const fs::path& path) {
        std::string text;
        std::string fault;
        boost::system::error_code ec;
        const auto outcome = platform::read_administered_file(path, text, ec, 4096, fault);
        if (outcome == platform::file_read::read && text == "pem" && fault.empty()) {
            return std::string("read");
        }
        return std::string(outcome == platform::file_read::refused   ? "refused: "
                           : outcome == platform::file_read::missing ? "missing: "
                                                                     : "failed: ") +
               fault;
    };
    check(read(top / "named.pem") == "read", "an administrator's file: " + read(top / "named.pem"));
    check(read(top / "none.pem") == "missing: it does not exist", "a file not there: " + read(top / "none.pem"));
    check(read("named.pem").rfind("failed: ", 0) == 0, "a relative path: " + read("named.pem"));
    boost::system::error_code ignored;
    fs::remove_all(top, ignored);
}

// The folders beside path that it was moved aside to.
std::vector<fs::path> moved_aside(const fs::path& path)
{
    std::vector<fs::path> found;
    const std::string prefix = path.filename().string() + ".moved-aside-";
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
        const auto name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// A folder of the data chain that is not velmod's own is moved aside with
// what it holds and made anew, then held so that it cannot be renamed; a
// folder that cannot be moved is refused and left as it is. One of velmod's
// own is never moved: when another program keeps it from being held it is
// refused, whole, until that program lets go. What makes a folder foreign on
// Windows (rights, a junction) is fed to the decision as the descriptor and
// attributes read: Wine has neither.
void foreign_folders_are_moved_aside()
{
    namespace windows = platform::windows;
    const auto base = fs::temp_directory_path() / ("velmod-folders-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(base);
    fs::create_directories(base);
    const auto path = base / "VPN Client";
    const auto account = windows::own_account();
    const auto foreign = descriptor_of("O:S-1-5-21-1111111111-2222222222-3333333333-1001" +
                                       platform::rights::own_descriptor_text(platform::rights::own_object::folder));
    const auto own = descriptor_of("O:BA" + platform::rights::own_descriptor_text(platform::rights::own_object::folder));
    const auto earlier = descriptor_of("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    const windows::folder_judge as_read = windows::read_folder_fault;
    // A file's rights as Windows would report them: a user made the leftovers
    // record in the earlier version's folder, velmod the rest.
    const auto users_file = descriptor_of("O:S-1-5-21-1111111111-2222222222-3333333333-1001" +
                                          platform::rights::own_descriptor_text(platform::rights::own_object::private_file));
    const auto own_file = descriptor_of("O:BA" +
                                        platform::rights::own_descriptor_text(platform::rights::own_object::private_file));
    const windows::file_judge file_by_name = [&](HANDLE, const std::wstring& name, boost::system::error_code&) {
        return windows::rights_fault(name == L"velmod_leftovers.txt" ? users_file.get() : own_file.get(), account);
    };
    const auto judged = [&](DWORD attributes, const platform::windows::local_memory& descriptor) {
        return windows::folder_judge([&, attributes](HANDLE, boost::system::error_code&) {
            return windows::found_folder_fault(attributes, descriptor.get(), account);
        });
    };
    windows::unique_handle other;
    struct folder_case {
        std::string name;
        windows::folder_judge judge;
        std::function<void()> arrange; // after the folder is made, with a file in it
        platform::folder_change change;
        std::string note; // the start of it
        platform::folder_change once_let_go = platform::folder_change::none; // taken again, when refused
        bool earlier = false; // made by an earlier version, as judged
    };
    const std::vector<folder_case> cases = {
        {"velmod's own, as read", as_read, [] {}, platform::folder_change::none, ""},
        {"owned by a user", judged(FILE_ATTRIBUTE_DIRECTORY, foreign), [] {}, platform::folder_change::moved_aside,
         "it is owned by S-1-5-21-1111111111-2222222222-3333333333-1001; moved aside to 'VPN Client.moved-aside-"},
        {"a junction", judged(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, own), [] {},
         platform::folder_change::moved_aside, "it is a link or junction; moved aside to 'VPN Client.moved-aside-"},
        // A program that may list the folder (an administrator's, or any
        // user's under the rights earlier versions gave) and shares nothing
        // but delete keeps it from being held, yet can never rename it. It is
        // refused, whole, and taken once that handle is closed.
        {"velmod's own, listed by another program that shares only delete", as_read,
         [&] { other = windows::open_entry(path, FILE_LIST_DIRECTORY, FILE_SHARE_DELETE); },
         platform::folder_change::none, "it is held open by another program, so it cannot be held: not used",
         platform::folder_change::none},
        // A handle that may delete it (an administrator's) is refused alike.
        {"velmod's own, held by another program that may delete it", as_read,
         [&] { other = windows::open_entry(path, DELETE | FILE_LIST_DIRECTORY); }, platform::folder_change::none,
         "it is held open by another program, so it cannot be held: not used", platform::folder_change::none},
        {"foreign and held by another program that shares delete", judged(FILE_ATTRIBUTE_DIRECTORY, foreign),
         [&] { other = windows::open_entry(path, FILE_LIST_DIRECTORY, FILE_SHARE_DELETE); },
         platform::folder_change::moved_aside,
         "it is owned by S-1-5-21-1111111111-2222222222-3333333333-1001; moved aside to 'VPN Client.moved-aside-"},
        {"foreign and held by another program without delete sharing", judged(FILE_ATTRIBUTE_DIRECTORY, foreign),
         [&] { other = windows::open_entry(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE); },
         platform::folder_change::none,
         "it is owned by S-1-5-21-1111111111-2222222222-3333333333-1001; it cannot be moved aside",
         platform::folder_change::moved_aside},
        // Users could list a folder an earlier version made, and add to it:
        // it is set aside like any other, and only what velmod writes there,
        // of its own, goes into the new one: its files by their names, a log
        // file into a Logs folder made anew. A user's file and folder, a file
        // of another name and a link stay behind.
        {"an earlier version's, Users list it", judged(FILE_ATTRIBUTE_DIRECTORY, earlier),
         [&] {
             fs::create_directories(path / "Logs");
             fs::create_directories(path / "junk");
             write_text(path / "velmod_leftovers.txt", "the user's");
             write_text(path / "Logs" / "VPN_Client_2026-01-01.0.log", "log");
             write_text(path / "Logs" / "notes.txt", "notes");
             write_text(path / "junk" / "file.txt", "junk");
             ::CreateSymbolicLinkW((path / "link").wstring().c_str(), (path / "Logs").wstring().c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY);
         },
         platform::folder_change::moved_aside,
         "S-1-5-32-545 may open it and hold it (access 0x1200a9); moved aside to 'VPN Client.moved-aside-",
         platform::folder_change::none, true},
    };
    for (const auto& c : cases) {
        try {
            fs::remove_all(base);
            // Made as velmod makes it: Wine reports rights from the mode bits.
            fs::create_directories(base);
            boost::system::error_code made;
            const auto own_rights = windows::own_descriptor(platform::rights::own_object::folder, made);
            SECURITY_ATTRIBUTES attributes{sizeof(attributes), own_rights.get(), FALSE};
            check(::CreateDirectoryW(path.wstring().c_str(), &attributes) != FALSE, c.name + ": made");
            write_text(path / "configuration.json", "kept");
            c.arrange();
            boost::system::error_code ec;
            const windows::earlier_judge earlier_version = [&c](HANDLE) { return c.earlier; };
            auto taken = windows::take_folder(path, c.judge, ec, earlier_version, file_by_name);
            const bool refused = c.note.find("cannot") != std::string::npos;
            check(taken.change == c.change, c.name + ": change " + std::to_string(static_cast<int>(taken.change)));
            check(taken.note.rfind(c.note, 0) == 0, c.name + ": note '" + taken.note + "'");
            check(refused == bool(ec), c.name + ": error '" + ec.message() + "'");
            const auto aside = moved_aside(path);
            if (c.earlier) {
                check(fs::exists(path / "configuration.json") &&
                          fs::exists(path / "Logs" / "VPN_Client_2026-01-01.0.log"),
                      c.name + ": velmod's own files are in the new folder");
                check(!fs::exists(path / "velmod_leftovers.txt") && !fs::exists(path / "Logs" / "notes.txt") &&
                          !fs::exists(path / "junk") && !fs::exists(fs::symlink_status(path / "link")),
                      c.name + ": nothing else is");
                // The link, where Wine made one, stays behind too.
                check(aside.size() == 1 && fs::exists(aside[0] / "velmod_leftovers.txt") &&
                          fs::exists(aside[0] / "Logs" / "notes.txt") && fs::exists(aside[0] / "junk" / "file.txt") &&
                          !fs::exists(aside[0] / "configuration.json"),
                      c.name + ": the rest stays in the folder set aside");
                check(taken.note.find("an earlier version's: 2 files of the service's own moved into the new one, ") !=
                          std::string::npos,
                      c.name + ": the note says so: '" + taken.note + "'");
            } else if (c.change == platform::folder_change::moved_aside) {
                check(aside.size() == 1 && fs::exists(aside[0] / "configuration.json"),
                      c.name + ": what was there is beside it, whole");
                check(aside.size() == 1 && std::regex_match(aside[0].filename().string(),
                                                            std::regex(R"(VPN Client\.moved-aside-\d{8}T\d{6}Z-[0-9a-f]{16})")),
                      c.name + ": named with the time and a random part");
                check(fs::is_directory(path) && fs::is_empty(path), c.name + ": a new folder in its place");
            } else {
                check(aside.empty(), c.name + ": nothing moved aside");
                check(fs::exists(path / "configuration.json"), c.name + ": the folder left as it was");
            }
            // A thread token left behind would keep the privilege enabled.
            HANDLE token = nullptr;
            check(!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
                      ::GetLastError() == ERROR_NO_TOKEN,
                  c.name + ": the privilege went with the call");
            other.reset();
            DWORD error = 0;
            if (!refused) {
                check(taken.folder && !renamed(path, base / "swapped", error) && error == ERROR_SHARING_VIOLATION,
                      c.name + ": the folder is held: " + std::to_string(error));
                taken.folder.reset();
                check(renamed(path, base / "swapped", error), c.name + ": free once let go: " + std::to_string(error));
            } else {
                check(!taken.folder, c.name + ": nothing held");
                taken = windows::take_folder(path, c.judge, ec);
                check(!ec && taken.folder && taken.change == c.once_let_go,
                      c.name + ": taken once the other program let go: " + ec.message() + ", change " +
                          std::to_string(static_cast<int>(taken.change)));
                check(c.once_let_go != platform::folder_change::none || fs::exists(path / "configuration.json"),
                      c.name + ": taken with what it holds");
            }
        } catch (const std::exception& e) {
            check(false, c.name + ": " + e.what());
        }
        other.reset();
    }
    boost::system::error_code ignored;
    fs::remove_all(base, ignored);
}

// A folder of velmod's own is held from the time it is taken, and its files
// are stored, renamed and removed through it, each flushed: a store leaves no
// temporary file, a rename never replaces what is there, a removal never
// takes a folder.
void own_folder_acts_through_the_folder_held()
{
    const auto base = fs::temp_directory_path() / ("velmod-own-" + std::to_string(::GetCurrentProcessId()));
    boost::system::error_code ignored;
    fs::remove_all(base, ignored);
    fs::create_directories(base / "held" / "inside");
    boost::system::error_code ec;
    {
        const auto held = platform::own_folder::take(base / "held", ec);
        check(!ec && held.is_open(), "a folder is taken: " + ec.message());
        DWORD error = 0;
        check(!renamed(base / "held", base / "moved", error) && error == ERROR_SHARING_VIOLATION,
              "a folder taken is held: " + std::to_string(error));
        check(held.replace("configuration.json", "stored", ec) == platform::write_stage::none,
              "a file is stored: " + ec.message());
        check(held.replace("configuration.json", "stored again", ec) == platform::write_stage::none,
              "a file is stored over: " + ec.message());
        std::string names;
        for (const auto& entry : held.entries()) {
            names += entry.name + " ";
        }
        check(names == "configuration.json inside " || names == "inside configuration.json ",
              "no temporary file is left: " + names);
        check(held.entry("configuration.json").kind == platform::entry_kind::file &&
                  held.entry("inside").kind == platform::entry_kind::folder,
              "entries are told apart");
        write_text(base / "held" / "other", "other");
        check(!held.rename("configuration.json", "other", ec), "a rename never replaces what is there");
        check(held.rename("configuration.json", "renamed", ec), "a file is renamed: " + ec.message());
        check(!held.remove("inside", ec) && fs::is_directory(base / "held" / "inside"), "a folder is never removed");
        check(held.remove("renamed", ec) && !fs::exists(base / "held" / "renamed"), "a file is removed: " + ec.message());
        std::ifstream in((base / "held" / "other").string());
        std::string text;
        std::getline(in, text);
        check(text == "other", "what the rename did not replace is as it was");
    }
    fs::remove_all(base, ignored);
}

// service_folder holds every folder of the chain until they are let go.
void service_folders_are_held_until_released()
{
    const auto base = fs::temp_directory_path() / ("velmod-chain-" + std::to_string(::GetCurrentProcessId()));
    boost::system::error_code ignored;
    fs::remove_all(base, ignored);
    fs::create_directories(base);
    ::SetEnvironmentVariableW(L"ProgramData", base.wstring().c_str());
    const auto logs = platform::service_folder({"ORVI", "VPN Client", "Logs"}, "checks");
    check(logs == base / "ORVI" / "VPN Client" / "Logs", "the chain is made: " + logs.string());
    check(platform::service_folder({"ORVI", "VPN Client"}, "checks") == base / "ORVI" / "VPN Client",
          "a chain held is taken again");
    DWORD error = 0;
    for (const auto& folder : {logs, logs.parent_path(), logs.parent_path().parent_path()}) {
        check(!renamed(folder, base / "swapped", error) && error == ERROR_SHARING_VIOLATION,
              "held: " + folder.string() + ": " + std::to_string(error));
    }
    platform::release_service_folders();
    check(renamed(base / "ORVI", base / "swapped", error), "let go: " + std::to_string(error));
    fs::remove_all(base, ignored);
}

// A pinned folder holds the folders of its chain so that sharing checks
// apply: while it is pinned, neither it nor a folder above it can be renamed
// away, and a folder that someone holds open to delete or rename is not
// pinned. Its entries are reached through the folder it holds.
void pinned_folder_holds_its_chain()
{
    const fs::path root = fs::temp_directory_path() / fs::unique_path("velmod-pinned-%%%%-%%%%");
    const auto outcome = orvi::test::replace_after_swap(root, orvi::test::swapped_in::folder);
    check(!outcome.moved, "a pinned folder cannot be renamed away");
    for (const auto& fault : outcome.faults) {
        check(false, "pinned folder swapped for another: " + fault);
    }
    const fs::path below = fs::path("user") / "profile";
    const fs::path profile = root / below;
    boost::system::error_code ec;
    fs::create_directories(profile / "folder", ec);
    {
        const platform::pinned_folder folder(root, below);
        fs::rename(root / "user", root / "renamed", ec);
        check(ec.failed(), "a folder above a pinned folder cannot be renamed away");
        auto names = folder.names();
        std::sort(names.begin(), names.end());
        check(names == std::vector<fs::path>{"cert_override.txt", "folder"}, "the pinned folder's names");
        check(folder.kind("cert_override.txt") == platform::entry_kind::file &&
                  folder.kind("folder") == platform::entry_kind::folder &&
                  folder.kind("missing") == platform::entry_kind::missing &&
                  folder.kind("..") == platform::entry_kind::other,
              "the kinds of the pinned folder's entries");
        std::string error;
        check(folder.remove("cert_override.txt", error) && !fs::exists(profile / "cert_override.txt"),
              "a file removed through the pinned folder: " + error);
        check(folder.remove("cert_override.txt", error), "a file that is not there counts as removed");
    }
    const HANDLE deleting = ::CreateFileW(profile.wstring().c_str(), DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    check(deleting != INVALID_HANDLE_VALUE, "the profile opens to be deleted");
    check(!platform::pinned_folder(root, below).is_open(), "a folder held open to be deleted is not pinned");
    ::CloseHandle(deleting);
    check(platform::pinned_folder(root, below).is_open(), "the folder is pinned once that handle is closed");
    fs::remove_all(root, ec);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--job-limits") {
        return print_job_limits();
    }
    if (argc == 3 && std::string(argv[1]) == "--never-a-child") {
        return print_never_a_child(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "--controls") {
        const std::string name = argv[2];
        service_controls(std::wstring(name.begin(), name.end()));
        std::printf("windows checks: %d failure(s)\n", failures);
        return failures;
    }
    if (argc != 2) {
        std::printf("usage: velmod_windows_checks <certificate folder>\n"
                    "       velmod_windows_checks --controls <service name>\n"
                    "       velmod_windows_checks --job-limits\n"
                    "       velmod_windows_checks --never-a-child <id>\n");
        return 2;
    }
    const fs::path certificates = argv[1];
    executable_directory_after_an_earlier_error();
    environment_in_utf8();
    trust_store_follows_windows(certificates);
    bind_waits_for_the_port();
    event_source_registered();
    children_read_nothing_and_write_through_their_pipes();
    children_run_in_a_job_that_ends_them_with_the_service();
    named_files_are_reached_without_a_link();
    named_paths_off_a_local_drive_are_refused();
    own_processes_are_never_a_child();
    own_rights_as_windows_reads_them();
    administered_rights_as_windows_reads_them();
    administered_files_are_read_through_judged_folders();
    foreign_folders_are_moved_aside();
    own_folder_acts_through_the_folder_held();
    service_folders_are_held_until_released();
    pinned_folder_holds_its_chain();
    std::printf("windows checks: %d failure(s)\n", failures);
    return failures;
}
