/*
 * Carries one HTTP request through resolve, connect, write and read on a plain TCP socket. Each
 * step is an asynchronous call whose completion lambda holds a shared pointer to the session and
 * runs the next step inside guarded_step. An error code from any step goes through fail, which
 * logs it and calls report. An exception thrown by a step goes through step_failed. respond and
 * report share finished_, so only the first end reached calls its handler.
 */
#include "shared/connection/http/client/session.hpp"

#include <new>

#include <boost/asio/connect.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace orvi::connection::http::client {

namespace {

constexpr const char* tag = "client_http_session";

} // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

session::session(asio::io_context& io_context, common::client::response_handler on_response,
                 common::client::error_handler on_error)
    : resolver_(io_context), socket_(io_context), on_response_(std::move(on_response)),
      on_error_(std::move(on_error))
{
}

session::~session()
{
    BOOST_LOG_TRIVIAL(trace) << "[client_http_session] ~session";
}

void session::start(const std::string& host, std::uint16_t port, const common::client::request& message)
{
    // Kept as a member because async_write reads it after start has returned.
    request_ = message;
    resolver_.async_resolve(host, std::to_string(port), tcp::resolver::flags(),
                            [self = self<session>()](boost::system::error_code error, tcp::resolver::results_type results) {
                                // The inner lambda captures by reference; that holds because
                                // guarded_step runs it before the outer lambda returns.
                                self->guarded_step(tag, [&] { self->on_resolve(error, std::move(results)); });
                            });
}

void session::on_resolve(boost::system::error_code error, tcp::resolver::results_type results)
{
    if (error) {
        return fail(error, "resolve: [");
    }
    asio::async_connect(socket_, results,
                        [self = self<session>()](boost::system::error_code error, const tcp::endpoint& endpoint) {
                            self->guarded_step(tag, [&] { self->on_connect(error, endpoint); });
                        });
}

void session::on_connect(boost::system::error_code error, const tcp::endpoint&)
{
    if (error) {
        return fail(error, "connect: [");
    }
    beast::http::async_write(socket_, request_, [self = self<session>()](boost::system::error_code error, std::size_t bytes) {
        self->guarded_step(tag, [&] { self->on_write(error, bytes); });
    });
}

void session::on_write(boost::system::error_code error, std::size_t)
{
    if (error) {
        return fail(error, "write: [");
    }
    // read_response enforces the header and body limits, including a declared Content-Length above
    // body_limit.
    read_response(socket_, [self = self<session>()](boost::system::error_code error, std::size_t bytes) {
        self->guarded_step(tag, [&] { self->on_read(error, bytes); });
    });
}

void session::on_read(boost::system::error_code error, std::size_t)
{
    if (error) {
        return fail(error, "read: [");
    }
    // Moves the parsed message out and frees the parser. A failing shutdown then reports an error
    // and the taken response is never delivered.
    take_response();
    socket_.shutdown(tcp::socket::shutdown_both, error);
    // not_connected means the peer has already closed the connection, so the exchange still counts
    // as a success.
    if (error && error != boost::system::errc::not_connected) {
        return fail(error, "shutdown: [");
    }
    respond();
}

void session::take_response()
{
    response_ = parser_->release();
    parser_.reset();
}

void session::fail(boost::system::error_code error, const char* step, const char* tag)
{
    // step ends in "[", so the line reads "[tag] read: [category] message".
    BOOST_LOG_TRIVIAL(error) << "[" << tag << "] " << step << error.category().name() << "] " << error.message();
    report(error);
}

void session::respond()
{
    if (!finished_) {
        finished_ = true;
        // response_handler takes its argument by value, so the handler gets a copy of response_.
        on_response_(response_);
    }
}

void session::report(boost::system::error_code error)
{
    if (!finished_) {
        finished_ = true;
        on_error_(error);
    }
}

void session::step_failed(const char* tag)
{
    // io_error is the default for every exception other than bad_alloc.
    auto code = boost::system::errc::io_error;
    try {
        // Rethrows the exception being handled, so this may only be called from inside a catch
        // block, as guarded_step does.
        throw;
    } catch (const std::bad_alloc& e) {
        code = boost::system::errc::not_enough_memory;
        BOOST_LOG_TRIVIAL(error) << "[" << tag << "] step failed: " << e.what();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[" << tag << "] step failed: " << logging::escaped(e.what());
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "[" << tag << "] step failed: unknown exception";
    }
    report(boost::system::errc::make_error_code(code));
}

} // namespace orvi::connection::http::client
