#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

// The files the controller writes for OpenVPN and stunnel, in the data
// directory %ProgramData%/ORVI/VPN Client. Every operation logs under the tag
// "controller" and returns nothing; none of them throws.
namespace velmo::controller {

// The names of the files written here, all of them: what a start removes
// when an earlier run left them.
constexpr const char* openvpn_configuration_name = "vpn_client_openvpn_configuration.ovpn";
constexpr const char* stunnel_configuration_name = "vpn_client_stunnel_configuration.stun";
constexpr const char* basic_auth_credentials_name = "vpn_client_openvpn_basic_auth_credentials.txt";
constexpr const char* management_credentials_name = "vpn_client_openvpn_management_interface_credentials.txt";
constexpr const char* generated_file_names[] = {openvpn_configuration_name, stunnel_configuration_name,
                                                basic_auth_credentials_name, management_credentials_name};

// %ProgramData%/ORVI/VPN Client, worked out anew at every call and made the
// service's own with orvi::platform::service_folder (on Windows held from
// then on); nothing when ProgramData is unset or names no folder, or the
// folder cannot be made the service's own (logged at error).
std::optional<boost::filesystem::path> data_directory();

// The data directory joined with the file's name; empty without a data directory.
boost::filesystem::path openvpn_configuration_path();
boost::filesystem::path stunnel_configuration_path();
boost::filesystem::path basic_auth_credentials_path();
boost::filesystem::path management_credentials_path();

// The configuration text as given, its line ends unchanged (OpenVPN reads
// LF and CR LF alike, but keeps a CR in an inline block's lines).
void store_openvpn_configuration(const std::string& configuration);
// The user name and the password, each on a line of its own (CR LF).
void store_basic_auth_credentials(const std::string& username, const std::string& password);
// The password on one line (CR LF).
void store_management_credentials(const std::string& password);

// Delete the file; a file that is not there is no error.
void discard_openvpn_configuration();
void discard_stunnel_configuration();
// Only while the settings call for the file: proxy.enabled "true",
// connection.type not "stunnel", proxy.type "http" and
// proxy.authentication.method "basic".
void discard_basic_auth_credentials();
void discard_management_credentials();
// All four at the disconnect, the proxy credentials file also when the
// settings no longer call for it.
void discard_generated_files();

// The steps every store shares. With an empty path: no_location_line at
// error, nothing written. Otherwise subject + " storing in " path "..." at
// trace, the text written into a new file that only its owner can read and
// write from the start (any earlier file of that name is replaced; every line
// feed stored as CR LF), then subject + " stored" at trace. A file that
// cannot be written gives subject + " could not be stored: " and the reason
// at error instead, and leaves no file behind.
void store_generated_file(const boost::filesystem::path& path, const std::string& text, const std::string& subject,
                          const std::string& no_location_line);

} // namespace velmo::controller
