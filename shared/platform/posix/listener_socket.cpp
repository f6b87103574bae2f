#include "shared/platform/listener_socket.hpp"

#include <boost/asio/socket_base.hpp>

namespace orvi::platform {

void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
}

} // namespace orvi::platform
