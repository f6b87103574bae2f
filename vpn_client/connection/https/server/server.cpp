#include "vpn_client/connection/https/server/server.hpp"

#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/quoted.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"

template class orvi::connection::https::server::server<
    orvi::connection::https::server::listener<velmo::connection::https::server::session<
        velmo::connection::https::server::endpoint_handler>>>;

namespace velmo::connection::https::server {

namespace {

using configuration_type = velmo::configuration::configuration;

void log_failure(const char* what, const boost::filesystem::path& file, const boost::system::error_code& error)
{
    BOOST_LOG_TRIVIAL(error) << "[server_https] initialize SSL context: unable to load " << what << " '"
                             << orvi::logging::quoted(file.string()) << "': [" << error.category().name() << "] "
                             << error.message();
}

} // namespace

server::server(const boost::asio::ip::address& address, int port, int threads)
    : server_base(address, port, threads)
{
    auto& configuration = configuration_type::instance();
    connections_.push_back(configuration.connect<configuration_type::rest_ssl_certificate>(
        [this](const std::string& value) { load_certificate(resolve(value)); }));
    connections_.push_back(configuration.connect<configuration_type::rest_ssl_private_key>(
        [this](const std::string& value) { load_private_key(resolve(value)); }));
}

server::~server()
{
    BOOST_LOG_TRIVIAL(trace) << "[server_https] ~server";
    for (auto& connection : connections_) {
        connection.disconnect();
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
    const auto certificate = resolve(configuration.get(configuration_type::rest_ssl_certificate));
    const auto private_key = resolve(configuration.get(configuration_type::rest_ssl_private_key));
    if (!load_certificate(certificate)) {
        return false;
    }
    if (!load_private_key(private_key)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(ssl_mutex());
    ssl_context().set_options(boost::asio::ssl::context::default_workarounds);
    return true;
}

bool server::load_certificate(const boost::filesystem::path& file)
{
    BOOST_LOG_TRIVIAL(trace) << "[server_https] loading certificate from '" << orvi::logging::quoted(file.string())
                             << "'...";
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(ssl_mutex());
        ssl_context().use_certificate_chain_file(file.string(), error);
    }
    if (error) {
        log_failure("certificate", file, error);
        return false;
    }
    BOOST_LOG_TRIVIAL(trace) << "[server_https] certificate loaded";
    return true;
}

bool server::load_private_key(const boost::filesystem::path& file)
{
    BOOST_LOG_TRIVIAL(trace) << "[server_https] loading private key from '" << orvi::logging::quoted(file.string())
                             << "'...";
    boost::system::error_code error;
    {
        std::lock_guard<std::mutex> lock(ssl_mutex());
        ssl_context().use_private_key_file(file.string(), boost::asio::ssl::context::pem, error);
    }
    if (error) {
        log_failure("private key", file, error);
        return false;
    }
    BOOST_LOG_TRIVIAL(trace) << "[server_https] private key loaded";
    return true;
}

} // namespace velmo::connection::https::server
