#include "shared/platform/private_file.hpp"

#include <winsock2.h>
#include <windows.h>

#include "shared/platform/windows/file_handle.hpp"
#include "shared/platform/windows/last_error.hpp"
#include "shared/platform/windows/security.hpp"

namespace orvi::platform {

write_stage write_new_file(const boost::filesystem::path& path, const std::string& text, file_readers readers,
                           boost::system::error_code& ec)
{
    ec.clear();
    // The rights the service accepts when it reads the file back: SYSTEM and
    // the Administrators, and the users' reading when everyone may read it.
    const auto descriptor = windows::own_descriptor(
        readers == file_readers::owner ? rights::own_object::private_file : rights::own_object::public_file, ec);
    if (ec) {
        return write_stage::create;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ec = windows::last_error();
        return write_stage::create;
    }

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
