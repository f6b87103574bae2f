/*
 * A blocking TCP client: the constructor resolves the host and tries each address in turn, each
 * connect bounded by a timeout run on the client's own io_context; lines are then written with a
 * newline appended, and the destructor shuts the socket down. Failures are logged, not thrown:
 * is_open reports whether a connect succeeded, and write_line returns false when a write fails.
 */
#include "shared/connection/tcp/sync/client.hpp"

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/system_error.hpp>

namespace orvi::connection::tcp::sync {

namespace asio = boost::asio;
using asio::ip::tcp;

client::client(const std::string& host, const std::string& port, std::chrono::milliseconds connect_timeout)
    : socket_(io_context_), resolver_(io_context_), connect_timeout_(connect_timeout)
{
    open(host, port);
}

client::~client()
{
    close();
}

void client::open(const std::string& host, const std::string& port)
{
    try {
        const auto results = resolve(host, port);
        // If resolution yields no entries, not_found is the error that gets thrown and logged.
        boost::system::error_code error = asio::error::not_found;
        for (const auto& entry : results) {
            // connect reopens the socket in each entry's family, so a failed IPv6 address can be
            // followed by an IPv4 one.
            error = connect(entry.endpoint());
            if (!error) {
                connected_ = true;
                return;
            }
        }
        // Unconnected from here on: a fresh socket of the last family tried.
        if (!results.empty()) {
            socket_.close();
            socket_.open(results.begin()->endpoint().protocol());
        }
        throw boost::system::system_error(error, "connect");
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[tcp::sync] cannot open connection: " << e.what();
    }
}

tcp::resolver::results_type client::resolve(const std::string& host, const std::string& port)
{
    return resolver_.resolve(host, port, tcp::resolver::flags());
}

boost::system::error_code client::connect(const tcp::endpoint& endpoint)
{
    boost::system::error_code ignored;
    socket_.close(ignored);
    socket_.open(endpoint.protocol());
    // With v6_only off, an IPv6 socket can also reach IPv4-mapped addresses; a failure to set it
    // is ignored.
    if (endpoint.protocol() == tcp::v6()) {
        socket_.set_option(asio::ip::v6_only(false), ignored);
    }

    // A connect that nobody answers must not hold the caller forever.
    boost::system::error_code result = asio::error::would_block;
    bool timed_out = false;
    asio::steady_timer timer(io_context_, connect_timeout_);
    // Cancelling the socket ends the pending connect with operation_aborted, which the check after
    // run turns into timed_out.
    timer.async_wait([&](boost::system::error_code error) {
        if (!error) {
            timed_out = true;
            socket_.cancel(ignored);
        }
    });
    socket_.async_connect(endpoint, [&](boost::system::error_code error) {
        result = error;
        timer.cancel();
    });
    // run left the context stopped after the previous connect, so without restart this run would
    // return at once.
    io_context_.restart();
    io_context_.run();
    // Only the abort that the timer caused becomes timed_out; any other connect error is returned
    // unchanged.
    if (timed_out && result == asio::error::operation_aborted) {
        result = asio::error::timed_out;
    }
    return result;
}

bool client::is_open() const
{
    return connected_;
}

bool client::write_line(const std::string& text)
{
    try {
        // The write blocks until every byte is sent or an error throws.
        asio::write(socket_, asio::buffer(text + "\n"));
        return true;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[tcp::sync] cannot send request: " << e.what();
        return false;
    }
}

void client::close()
{
    // Cleared first, so is_open reports false even if shutdown throws.
    connected_ = false;
    try {
        socket_.shutdown(tcp::socket::shutdown_both);
        socket_.close();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[tcp::sync] cannot close connection: " << e.what();
    }
}

} // namespace orvi::connection::tcp::sync
