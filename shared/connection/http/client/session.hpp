#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "shared/connection/common/client/isession.hpp"

namespace orvi::connection::http::client {

// One HTTP/1.1 request over a plain TCP connection.
class session : public common::client::isession {
public:
    session(boost::asio::io_context& io_context, common::client::response_handler on_response,
            common::client::error_handler on_error);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    void start(const std::string& host, std::uint16_t port, const common::client::request& message) override;
    void on_resolve(boost::system::error_code error, boost::asio::ip::tcp::resolver::results_type results) override;
    void on_connect(boost::system::error_code error, const boost::asio::ip::tcp::endpoint& endpoint) override;
    void on_write(boost::system::error_code error, std::size_t bytes) override;
    void on_read(boost::system::error_code error, std::size_t bytes) override;

protected:
    static constexpr std::uint64_t body_limit = 8388608;
    static constexpr std::uint32_t header_limit = 8192;

    template <typename Derived>
    std::shared_ptr<Derived> self()
    {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }

    // Reads one response within the limits; take_response() moves it into
    // the response member once read. The handler must keep the session alive.
    template <typename Stream, typename Handler>
    void read_response(Stream& stream, Handler handler)
    {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        // The parser does not hold a declared length against the limit when the
        // header and the start of the body arrive together, so check it here.
        boost::beast::http::async_read_header(
            stream, buffer_, *parser_,
            [this, &stream, handler = std::move(handler)](boost::system::error_code error, std::size_t bytes) mutable {
                // The length is known only once the whole header was read.
                if (!error) {
                    const auto length = parser_->content_length();
                    if (length && *length > body_limit) {
                        error = boost::beast::http::error::body_limit;
                    }
                }
                if (error || parser_->is_done()) {
                    return handler(error, bytes);
                }
                boost::beast::http::async_read(stream, buffer_, *parser_, std::move(handler));
            });
    }
    void take_response();

    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    common::client::request request_;
    common::client::response response_;
    common::client::response_handler on_response_;
    common::client::error_handler on_error_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;

    // Logs the failed step under the tag and reports it.
    void fail(boost::system::error_code error, const char* step, const char* tag = "client_http_session");

    // The session's end: each calls its handler, the first of them only.
    void respond();
    void report(boost::system::error_code error);

    // Runs one step of the session. An exception it lets out is logged under
    // the tag and ends the session through on_error; one from a handler that
    // was called already goes on to the owner of the I/O context.
    template <typename Work>
    void guarded_step(const char* tag, Work&& work)
    {
        try {
            work();
        } catch (...) {
            if (finished_) {
                throw;
            }
            step_failed(tag);
        }
    }

private:
    void step_failed(const char* tag);

    bool finished_ = false;
};

} // namespace orvi::connection::http::client
