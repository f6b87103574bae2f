#include "shared/platform/listener_socket.hpp"

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>

namespace orvi::platform {

namespace {

// SO_EXCLUSIVEADDRUSE as a settable socket option.
class exclusive_address_use {
public:
    explicit exclusive_address_use(bool on)
        : value_(on ? 1 : 0)
    {
    }

    template <typename Protocol>
    int level(const Protocol&) const
    {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const
    {
        return SO_EXCLUSIVEADDRUSE;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const
    {
        return &value_;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const
    {
        return sizeof(value_);
    }

private:
    int value_;
};

constexpr int bind_attempts = 30;
constexpr std::chrono::milliseconds bind_pause{1000};

} // namespace

void set_listener_address_option(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error)
{
    acceptor.set_option(exclusive_address_use(true), error);
}

void bind_listener(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error)
{
    for (int attempt = 1;; ++attempt) {
        acceptor.bind(endpoint, error);
        if (error != boost::asio::error::address_in_use || attempt == bind_attempts) {
            return;
        }
        std::this_thread::sleep_for(bind_pause);
    }
}

bool listener_shareable()
{
    return false;
}

void share_listener(boost::asio::ip::tcp::acceptor&, boost::asio::ip::tcp::acceptor&, boost::system::error_code& error)
{
    error = boost::asio::error::operation_not_supported;
}

std::optional<std::size_t> waiting_connections(boost::asio::ip::tcp::acceptor&)
{
    // Winsock does not tell how many connections wait to be accepted.
    return std::nullopt;
}

void move_connection(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket&, const boost::asio::ip::tcp&,
                     boost::system::error_code& error)
{
    // A socket stays with the completion port it was first associated with.
    error = boost::asio::error::operation_not_supported;
    boost::system::error_code ignored;
    from.close(ignored);
}

std::optional<std::uint64_t> raise_descriptor_limit(boost::system::error_code& error)
{
    // Sockets are handles; no per-process limit applies to them.
    error.clear();
    return std::nullopt;
}

} // namespace orvi::platform
