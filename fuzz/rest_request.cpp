// The local server's request reading on any bytes: the session's bounded
// buffer and parser over a stream that hands the input out in pieces (so
// chunk-size lines, chunk data and trailers split anywhere), then the REST
// handler on every request read, as on a kept-alive connection. No crash and
// no escaping exception.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz/quiet_handler.hpp"
#include "shared/connection/https/server/request_parser.hpp"
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"

namespace {

using handler_type = velmo::connection::https::rest::endpoint::handler;
namespace server = orvi::connection::https::server;

// A synchronous read stream over the input, at most piece bytes per read.
class piece_stream {
public:
    piece_stream(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : data_(data)
        , size_(size)
        , piece_(piece)
    {
    }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& error)
    {
        error = {};
        if (size_ == 0) {
            error = boost::asio::error::eof;
            return 0;
        }
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer buffer(*it);
            const std::size_t n = std::min({buffer.size(), size_, piece_ - total});
            std::memcpy(buffer.data(), data_, n);
            data_ += n;
            size_ -= n;
            total += n;
            if (total == piece_ || size_ == 0) {
                break;
            }
        }
        return total;
    }

    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers)
    {
        boost::system::error_code error;
        const auto n = read_some(buffers, error);
        if (error) {
            throw boost::system::system_error(error);
        }
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet_handler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace http = boost::beast::http;
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest is split.
    piece_stream stream(data + 1, size - 1, 1 + data[0] % 64);
    boost::beast::flat_buffer buffer{server::request_limits::buffer};
    std::optional<server::request_parser> parser;
    for (;;) {
        boost::system::error_code error;
        http::read(stream, buffer, server::make_parser(parser), error);
        if (error) {
            return 0;
        }
        auto req = parser->release();
        http::response<http::string_body> res(http::status::ok, req.version());
        res.keep_alive(req.keep_alive());
        const handler_type handler;
        handler.handle_request(req, res);
        if (res[http::field::server] != "VPN Client/1.4.4") {
            __builtin_trap();
        }
    }
}
