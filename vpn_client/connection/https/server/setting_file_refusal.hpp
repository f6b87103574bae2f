#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

#include "vpn_client/connection/https/server/tls_files.hpp"

namespace velmo::connection::https::server {

// What a refused change of a setting that names a file is answered: the
// settings and the rule they broke, never what the file holds, whether it is
// there or what the system said of it (whoever asks may not be allowed to
// see it): one answer for every reason, so that none tells them apart. The
// detail goes to the log.
namespace refusal {
constexpr const char* tls_pair = "not an administrator's certificate and key that belong together (files that only "
                                 "administrators can change, in folders that only they can change)";
constexpr const char* openssl_configuration = "not an administrator's OpenSSL configuration of the accepted form "
                                              "(a file that only administrators can change, in folders that only "
                                              "they can change)";
} // namespace refusal

// The answer to a change of the certificate or key settings whose files
// loaded as load says (load_tls_files), after a log line with the detail;
// nothing when they serve. A pair that loads but does not belong together
// is refused as well.
std::optional<std::string> tls_files_refusal(const tls_load& load);

// The answer to a change of the OpenSSL configuration setting to the file
// at path (the certificate utility reads it, as an administrator), after a
// log line with the detail; nothing when the file is an administrator's of
// at most limit bytes and of the form that OpenSSL reads as it is written
// (orvi::auxiliary::ssl::openssl_configuration_fault).
std::optional<std::string> openssl_configuration_refusal(const boost::filesystem::path& path, std::size_t limit);

} // namespace velmo::connection::https::server
