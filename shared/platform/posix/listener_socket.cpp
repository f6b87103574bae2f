#include "shared/platform/listener_socket.hpp"

#include <boost/asio/socket_base.hpp>

namespace orvi::platform {

void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

void bind_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error)
{
    acceptor.bind(endpoint, error);
}

} // namespace orvi::platform
