#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/support/test_ca.hpp"

namespace orvi::test {

using header_fields = std::vector<std::pair<std::string, std::string>>;

// One request exactly as it came over the wire, plus its parsed parts.
struct recorded_request {
    std::string head;   // request line and header fields through the blank line
    std::string body;   // body bytes (chunked framing included, if any)
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.1"
    header_fields fields; // in wire order, names and values as sent (value trimmed)
    std::string server_name; // the TLS server name indication; empty without one

    std::string raw() const { return head + body; }
    // Names of the fields in wire order.
    std::vector<std::string> field_names() const;
    // Value of the first field with this name (case-insensitive).
    std::optional<std::string> field(const std::string& name) const;
    // Number of fields with this name (case-insensitive).
    std::size_t count(const std::string& name) const;
};

// What the server does with a connection after reading a request.
enum class server_fault {
    none,                       // answer, send close_notify, close
    close_without_close_notify, // answer, end TCP (FIN) without close_notify
    drop,                       // end TCP (FIN) without answering
    reset,                      // abort the connection (TCP RST) without answering
    never_answer,               // keep the connection open, silent, until the server stops
};

struct canned_response {
    unsigned status = 200;
    std::string reason;      // empty: the standard phrase of the status
    header_fields fields;    // sent in this order
    std::string body;
    bool content_length = true; // add Content-Length unless the fields hold one
    std::optional<std::string> raw; // bytes sent instead of the above
    server_fault fault = server_fault::none;

    static canned_response with(unsigned status, std::string content_type, std::string body);
};

using request_handler = std::function<canned_response(const recorded_request&)>;

// An HTTPS (or plain HTTP) server on 127.0.0.1 and a free port, running on
// its own thread. Each connection carries one request; the handler (called
// on the server thread) decides the answer. Stops in its destructor.
class https_test_server {
public:
    struct plain_http {};

    // Port 0 takes a free port; a fixed port is for tests in a private
    // network namespace.
    explicit https_test_server(const certificate_files& identity, unsigned short port = 0);
    explicit https_test_server(plain_http, unsigned short port = 0);
    ~https_test_server();
    https_test_server(const https_test_server&) = delete;
    https_test_server& operator=(const https_test_server&) = delete;

    unsigned short port() const { return port_; }
    // Default handler: 404 with an empty body.
    void set_handler(request_handler handler);

    std::vector<recorded_request> requests() const;
    // Waits until at least count requests were read; false on timeout.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections accepted and TLS handshakes that failed so far.
    std::size_t connections() const;
    std::size_t handshake_failures() const;
    // Waits until at least count connections were accepted; false on timeout.
    bool wait_for_connections(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes every connection and joins the thread; a second call does nothing.
    void stop();

    class connection_base;
    struct state;

private:
    void start(unsigned short port);
    void do_accept();

    boost::asio::io_context context_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::shared_ptr<state> state_;
    unsigned short port_ = 0;
    std::thread thread_;
};

} // namespace orvi::test
