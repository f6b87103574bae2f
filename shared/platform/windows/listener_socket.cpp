#include "shared/platform/listener_socket.hpp"

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/detail/socket_option.hpp>

namespace orvi::platform {

void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address_use(true), error);
}

} // namespace orvi::platform
