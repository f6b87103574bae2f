#include "vpn_client/controller/generated_files.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include "shared/platform/data_folder.hpp"
#include "shared/platform/environment.hpp"
#include "shared/platform/private_file.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/openvpn_arguments.hpp"

namespace velmo::controller {

namespace fs = boost::filesystem;

namespace {

fs::path in_data_directory(const char* name)
{
    const auto directory = data_directory();
    return directory ? *directory / name : fs::path();
}

// Text-file line ends: every line feed becomes CR LF, other bytes stay.
std::string with_crlf(const std::string& text)
{
    std::string stored;
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') {
            stored += '\r';
        }
        stored += c;
    }
    return stored;
}

// Deletes the file (never a folder); a file that is not there is no error. A
// read-only mark that stops the deletion is cleared first.
bool remove_file(const fs::path& path, boost::system::error_code& ec)
{
    ec.clear();
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        if (ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::not_a_directory) {
            ec.clear();
        }
        return !ec;
    }
    if (fs::is_directory(status)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::is_a_directory);
        return false;
    }
    fs::remove(path, ec);
    if (ec && fs::is_regular_file(status)) {
        boost::system::error_code ignored;
        fs::permissions(path, fs::owner_read | fs::owner_write, ignored);
        fs::remove(path, ec);
    }
    if (ec == boost::system::errc::no_such_file_or_directory) {
        ec.clear();
    }
    return !ec;
}

// The steps every discard shares; no_path_line empty: no check of the path.
void discard_generated_file(const fs::path& path, const std::string& subject, const std::string& no_path_line)
{
    if (path.empty() && !no_path_line.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << no_path_line;
        return;
    }
    BOOST_LOG_TRIVIAL(trace) << "[controller] " << subject << " discarding from " << path.string() << "...";
    boost::system::error_code ec;
    if (!path.empty()) {
        remove_file(path, ec);
    }
    BOOST_LOG_TRIVIAL(trace) << "[controller] " << subject << " discarded";
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << subject << " could not be discarded: " << ec.message();
    }
}

} // namespace

std::optional<fs::path> data_directory()
{
    const auto program_data = orvi::platform::environment_variable("ProgramData");
    if (!program_data) {
        BOOST_LOG_TRIVIAL(error) << "[controller] 'ProgramData' environmental variable does not exist";
        return std::nullopt;
    }
    const fs::path root(*program_data);
    boost::system::error_code ec;
    const auto status = fs::status(root, ec);
    // Held open by another process: unknown type without an error, and no line.
    if (!ec && status.type() == fs::type_unknown) {
        return std::nullopt;
    }
    if (ec || !fs::exists(status) || !fs::is_directory(status)) {
        BOOST_LOG_TRIVIAL(error)
            << "[controller] 'ProgramData' environmental variable does not point to an existing directory.";
        return std::nullopt;
    }
    // Only a folder that is the service's own (and on Windows held): OpenVPN
    // reads what is written here with the service's rights. One that cannot
    // be made so is logged there.
    auto folder = orvi::platform::service_folder({"ORVI", "VPN Client"}, "controller");
    if (folder.empty()) {
        return std::nullopt;
    }
    return folder;
}

fs::path openvpn_configuration_path()
{
    return in_data_directory(openvpn_configuration_name);
}

fs::path stunnel_configuration_path()
{
    return in_data_directory(stunnel_configuration_name);
}

fs::path basic_auth_credentials_path()
{
    return in_data_directory(basic_auth_credentials_name);
}

fs::path management_credentials_path()
{
    return in_data_directory(management_credentials_name);
}

namespace {

// The steps every store shares, with the bytes to store.
void store_bytes(const fs::path& path, const std::string& bytes, const std::string& subject,
                 const std::string& no_location_line)
{
    if (path.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << no_location_line;
        return;
    }
    BOOST_LOG_TRIVIAL(trace) << "[controller] " << subject << " storing in " << path.string() << "...";
    boost::system::error_code ec;
    try {
        if (remove_file(path, ec)) {
            orvi::platform::write_private_file(path, bytes, ec);
        }
    } catch (const std::exception&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << "[controller] " << subject << " could not be stored: " << ec.message();
        return;
    }
    BOOST_LOG_TRIVIAL(trace) << "[controller] " << subject << " stored";
}

} // namespace

void store_generated_file(const fs::path& path, const std::string& text, const std::string& subject,
                          const std::string& no_location_line)
{
    store_bytes(path, with_crlf(text), subject, no_location_line);
}

void store_openvpn_configuration(const std::string& configuration)
{
    // Line ends as given: OpenVPN keeps a CR in an inline block's lines.
    store_bytes(openvpn_configuration_path(), configuration, "openvpn configuration",
                "no valid location found to store the OpenVPN configuration");
}

void store_basic_auth_credentials(const std::string& username, const std::string& password)
{
    store_generated_file(basic_auth_credentials_path(), username + "\n" + password + "\n",
                         "openvpn basic auth credentials",
                         "no valid location found to store the OpenVPN basic auth credentials");
}

void store_management_credentials(const std::string& password)
{
    store_generated_file(management_credentials_path(), password + "\n", "openvpn management interface credentials",
                         "no valid location found to store the OpenVPN management interface credentials");
}

void discard_openvpn_configuration()
{
    discard_generated_file(openvpn_configuration_path(), "openvpn configuration",
                           "no OpenVPN configuration found to be discarded");
}

void discard_stunnel_configuration()
{
    discard_generated_file(stunnel_configuration_path(), "stunnel configuration",
                           "no stunnel configuration found to be discarded");
}

void discard_basic_auth_credentials()
{
    using velmo::configuration::configuration;
    if (!proxy_credentials_passed(proxy_settings::read(),
                                  configuration::instance().get(configuration::connection_type))) {
        return;
    }
    discard_generated_file(basic_auth_credentials_path(), "openvpn basic auth credentials", "");
}

void discard_management_credentials()
{
    discard_generated_file(management_credentials_path(), "openvpn management interface credentials",
                           "no valid path to OpenVPN management interface credentials found");
}

void discard_generated_files()
{
    discard_openvpn_configuration();
    discard_basic_auth_credentials();
    discard_management_credentials();
    // Also taken down before stunnel reported back, or after the proxy
    // settings changed: no secret file stays behind.
    discard_stunnel_configuration();
    boost::system::error_code error;
    const auto basic_auth = basic_auth_credentials_path();
    if (!basic_auth.empty() && fs::exists(basic_auth, error)) {
        fs::remove(basic_auth, error);
    }
}

} // namespace velmo::controller
