#include "shared/platform/private_file.hpp"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"

namespace orvi::platform {

write_stage write_new_file(const boost::filesystem::path& path, const std::string& text, file_readers readers,
                           boost::system::error_code& ec)
{
    ec.clear();
    // Full access for SYSTEM, the Administrators group and the file's owner,
    // read access for the users when everyone may read it; not inherited.
    const wchar_t* rights = readers == file_readers::owner ? L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)"
                                                           : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FR;;;BU)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rights, SDDL_REVISION_1, &descriptor, nullptr)) {
        ec = windows::last_error();
        return write_stage::create;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        ::LocalFree(descriptor);
        return write_stage::create;
    }
    ::LocalFree(descriptor);

    if (!windows::write_all(file, text.data(), text.size()) || !::FlushFileBuffers(file)) {
        ec = windows::last_error();
    }
    if (!::CloseHandle(file) && !ec) {
        ec = windows::last_error();
    }
    if (ec) {
        ::DeleteFileW(path.wstring().c_str());
        return write_stage::write;
    }
    return write_stage::none;
}

} // namespace orvi::platform
