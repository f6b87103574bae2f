#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2/connection.hpp>

#include "shared/connection/https/server/listener.hpp"
#include "shared/connection/https/server/server.hpp"
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"
#include "vpn_client/connection/https/server/session.hpp"

namespace velmo::connection::https::server {

// The handler that answers every REST request.
using endpoint_handler = rest::endpoint::handler;

using server_base =
    orvi::connection::https::server::server<orvi::connection::https::server::listener<session<endpoint_handler>>>;

} // namespace velmo::connection::https::server

// The server's templates are instantiated once, in server.cpp: every other
// user of the server compiles in seconds instead of minutes.
extern template class orvi::connection::https::server::server<
    orvi::connection::https::server::listener<velmo::connection::https::server::session<
        velmo::connection::https::server::endpoint_handler>>>;

namespace velmo::connection::https::server {

// The local server: TLS with the certificate and key named by the
// configuration, loaded again whenever one of those two settings changes.
// The files are read whole into a fresh TLS context, never under a lock that
// a connection needs, and only a context that loaded replaces the one served;
// while the server runs, a change of the settings to files that do not load
// is refused.
class server : public server_base {
public:
    // A certificate chain or key file of more bytes is refused.
    static constexpr std::size_t file_limit = 1 << 20;

    server(const boost::asio::ip::address& address, int port, int threads);
    ~server() override;

    // A relative name is taken against the executable's folder, at start and
    // on every reload alike: a service's current folder is the system's own
    // (System32 on Windows), where the default names would find nothing.
    static boost::filesystem::path resolve(const std::string& name);

protected:
    // The configured files, or else the default ones beside the executable.
    bool init_ssl_context() override;

private:
    // Serves with the files the settings name now; keeps the loaded ones
    // (logged) when they do not load.
    void reload();

    std::vector<boost::signals2::connection> connections_;
    std::vector<int> checks_;
};

} // namespace velmo::connection::https::server
