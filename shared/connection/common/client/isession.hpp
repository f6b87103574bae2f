#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::connection::common::client {

using request = boost::beast::http::request<boost::beast::http::string_body>;
using response = boost::beast::http::response<boost::beast::http::string_body>;
// Called once when the whole exchange succeeded.
using response_handler = std::function<void(response)>;
// Called once when a step of the exchange failed.
using error_handler = std::function<void(boost::system::error_code)>;

// One HTTP request over one connection. A session must be owned by a shared
// pointer before it is started; each pending step keeps it alive.
class isession : public std::enable_shared_from_this<isession> {
public:
    virtual void start(const std::string& host, std::uint16_t port, const request& message) = 0;
    virtual void on_resolve(boost::system::error_code error, boost::asio::ip::tcp::resolver::results_type results) = 0;
    virtual void on_connect(boost::system::error_code error, const boost::asio::ip::tcp::endpoint& endpoint) = 0;
    virtual void on_write(boost::system::error_code error, std::size_t bytes) = 0;
    virtual void on_read(boost::system::error_code error, std::size_t bytes) = 0;

protected:
    virtual ~isession() = default;
};

} // namespace orvi::connection::common::client
