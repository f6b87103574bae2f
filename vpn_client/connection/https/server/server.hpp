#pragma once

#include <vector>

#include <boost/asio/ip/address.hpp>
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
// configuration, reloaded whenever one of those two settings changes.
class server : public server_base {
public:
    server(const boost::asio::ip::address& address, int port, int threads);
    ~server() override;

    bool load_certificate(const boost::filesystem::path& file);
    bool load_private_key(const boost::filesystem::path& file);

    // A relative name is taken against the executable's folder, at start and
    // on every reload alike: a service's current folder is the system's own
    // (System32 on Windows), where the default names would find nothing.
    static boost::filesystem::path resolve(const std::string& name);

protected:
    bool init_ssl_context() override;

private:
    std::vector<boost::signals2::connection> connections_;
};

} // namespace velmo::connection::https::server
