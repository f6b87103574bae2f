#include "vpn_client/connection/https/server/server.hpp"

#include <string>
#include <utility>

#include <boost/log/trivial.hpp>

#include "shared/logging/quoted.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/https/server/setting_file_refusal.hpp"
#include "vpn_client/connection/https/server/tls_files.hpp"

template class orvi::connection::https::server::server<
    orvi::connection::https::server::listener<velmo::connection::https::server::session<
        velmo::connection::https::server::endpoint_handler>>>;

namespace velmo::connection::https::server {

namespace {

using configuration_type = velmo::configuration::configuration;

// The certificate utility reads an OpenSSL configuration of at most this many bytes.
constexpr std::size_t openssl_configuration_limit = 64 * 1024;

void log_failure(const std::string& failure)
{
    BOOST_LOG_TRIVIAL(error) << "[server_https] initialize SSL context: unable to load " << failure;
}

tls_load load_named(const std::string& certificate, const std::string& key)
{
    BOOST_LOG_TRIVIAL(trace) << "[server_https] loading certificate from '"
                             << orvi::logging::quoted(server::resolve(certificate).string()) << "'...";
    return load_tls_files(server::resolve(certificate), server::resolve(key), server_base::make_ssl_context(),
                          server::file_limit);
}

} // namespace

server::server(const boost::asio::ip::address& address, int port, int threads)
    : server_base(address, port, threads)
{
    auto& configuration = configuration_type::instance();
    connections_.push_back(
        configuration.connect<configuration_type::rest_ssl_certificate>([this](const std::string&) { reload(); }));
    connections_.push_back(
        configuration.connect<configuration_type::rest_ssl_private_key>([this](const std::string&) { reload(); }));
    // A change to files that would not serve is refused before it is stored,
    // and so is a pair that does not belong together: whoever asks learns
    // which rule it broke, never what the files hold. A client changes the
    // certificate and the key in one change.
    checks_.push_back(configuration.add_check(
        {configuration_type::rest_ssl_certificate, configuration_type::rest_ssl_private_key},
        [](const std::function<std::string(int)>& values) {
            return tls_files_refusal(load_named(values(configuration_type::rest_ssl_certificate),
                                                values(configuration_type::rest_ssl_private_key)));
        }));
    // Read by certificate_utility --generate, as an administrator.
    checks_.push_back(configuration.add_check(
        {configuration_type::rest_ssl_configuration}, [](const std::function<std::string(int)>& values) {
            return openssl_configuration_refusal(resolve(values(configuration_type::rest_ssl_configuration)),
                                                 openssl_configuration_limit);
        }));
}

server::~server()
{
    BOOST_LOG_TRIVIAL(trace) << "[server_https] ~server";
    for (auto& connection : connections_) {
        connection.disconnect();
    }
    for (const int check : checks_) {
        configuration_type::instance().remove_check(check);
    }
}

boost::filesystem::path server::resolve(const std::string& name)
{
    boost::filesystem::path file(name);
    if (!file.is_absolute()) {
        file = orvi::platform::executable_directory() / file;
    }
    return file;
}

bool server::init_ssl_context()
{
    auto& configuration = configuration_type::instance();
    const auto certificate = configuration.get(configuration_type::rest_ssl_certificate);
    const auto key = configuration.get(configuration_type::rest_ssl_private_key);
    auto load = load_named(certificate, key);
    if (load.context) {
        replace_ssl_context(std::move(*load.context));
        BOOST_LOG_TRIVIAL(trace) << "[server_https] certificate and private key loaded";
        return true;
    }
    log_failure(load.failure);
    const auto default_certificate = configuration.default_at(configuration_type::rest_ssl_certificate);
    const auto default_key = configuration.default_at(configuration_type::rest_ssl_private_key);
    if (certificate == default_certificate && key == default_key) {
        return false;
    }
    // A stored name that does not load keeps no one from the server: the
    // default files beside the executable serve until the settings change.
    auto fallback = load_named(default_certificate, default_key);
    if (!fallback.context) {
        BOOST_LOG_TRIVIAL(warning) << "[server_https] initialize SSL context: the default files do not load "
                                      "either: "
                                   << fallback.failure;
        return false;
    }
    replace_ssl_context(std::move(*fallback.context));
    BOOST_LOG_TRIVIAL(warning) << "[server_https] initialize SSL context: serving with the default certificate and "
                                  "private key instead";
    return true;
}

void server::reload()
{
    auto& configuration = configuration_type::instance();
    auto load = load_named(configuration.get(configuration_type::rest_ssl_certificate),
                           configuration.get(configuration_type::rest_ssl_private_key));
    if (load.context) {
        replace_ssl_context(std::move(*load.context));
        BOOST_LOG_TRIVIAL(trace) << "[server_https] certificate and private key loaded";
        return;
    }
    if (load.mismatch) {
        // As one setting is changed after the other.
        BOOST_LOG_TRIVIAL(info) << "[server_https] certificate and private key do not belong together (yet); "
                                   "serving with the loaded ones";
        return;
    }
    // Nothing stops serving: as one setting is changed after the other, the
    // other may name a file that is not there yet.
    BOOST_LOG_TRIVIAL(warning) << "[server_https] initialize SSL context: unable to load " << load.failure
                               << "; serving with the loaded ones";
}

} // namespace velmo::connection::https::server
