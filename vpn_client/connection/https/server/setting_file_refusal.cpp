#include "vpn_client/connection/https/server/setting_file_refusal.hpp"

#include <boost/log/trivial.hpp>

#include "shared/auxiliary/ssl/openssl_configuration.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"

namespace velmo::connection::https::server {

namespace {

std::optional<std::string> refused(const std::string& settings, const char* rule, const std::string& detail)
{
    BOOST_LOG_TRIVIAL(warning) << "[server_https] refusing " << settings << ": " << orvi::logging::escaped(detail);
    return settings + ": " + rule;
}

} // namespace

std::optional<std::string> tls_files_refusal(const tls_load& load)
{
    if (load.context) {
        return std::nullopt;
    }
    return refused("rest.ssl.certificate, rest.ssl.private_key", refusal::tls_pair, load.failure);
}

std::optional<std::string> openssl_configuration_refusal(const boost::filesystem::path& path, std::size_t limit)
{
    const auto named = "OpenSSL configuration '" + orvi::logging::quoted(path.string()) + "': ";
    const auto read = read_named_text(path, limit);
    if (read.fault) {
        return refused("rest.ssl.configuration", refusal::openssl_configuration, named + *read.fault);
    }
    if (const auto fault = orvi::auxiliary::ssl::openssl_configuration_fault(read.text)) {
        return refused("rest.ssl.configuration", refusal::openssl_configuration, named + *fault);
    }
    return std::nullopt;
}

} // namespace velmo::connection::https::server
