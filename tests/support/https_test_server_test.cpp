/*
 * Exercises the HTTPS test server from a real TLS client over loopback. send() is a blocking
 * Boost.Asio and Beast client that checks the server against the test CA, writes raw request bytes
 * and reads one response. The tests check four things: the server records each request's exact
 * bytes and parsed parts, a handler's canned response comes back, each scripted fault ends the
 * connection in its own way, and bad certificates fail the handshake. They also cover plain HTTP
 * mode and the CA's trust switch. The last test binds a fixed port inside a private network
 * namespace.
 */
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using orvi::test::canned_response;
using orvi::test::https_test_server;
using orvi::test::server_fault;

// What one exchange produced. The read and shutdown errors are kept, not thrown, so tests can
// compare them with a fault's expected outcome. Connect, handshake and write failures still throw
// out of send.
struct exchange {
    http::response<http::string_body> response;
    boost::system::error_code read_error;
    boost::system::error_code shutdown_error;
};

// A verifying client that trusts only the test CA and checks the host name.
exchange send(const orvi::test::test_ca& ca, unsigned short port, const std::string& wire)
{
    net::io_context context;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(ca.ca_file().string());
    tls.set_verify_mode(ssl::verify_peer);
    // The name check adds to the CA chain check, so a certificate that chains to the test CA but
    // names another host still fails the handshake.
    tls.set_verify_callback(ssl::host_name_verification("localhost"));
    ssl::stream<tcp::socket> stream(context, tls);
    // Connects by address, so the verify callback above is the only place the name localhost
    // matters.
    stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream.handshake(ssl::stream_base::client);
    net::write(stream, net::buffer(wire));
    exchange result;
    boost::beast::flat_buffer buffer;
    // Reads with an error code instead of throwing, so a truncated or reset connection lands in
    // read_error.
    http::read(stream, buffer, result.response, result.read_error);
    // Shutdown sends close_notify and waits for the server's. It runs only after a complete
    // response, and its error shows whether the server ended TLS cleanly.
    if (!result.read_error) {
        stream.shutdown(result.shutdown_error);
    }
    return result;
}

TEST(https_test_server, records_the_request_bytes_and_answers_through_the_handler)
{
    orvi::test::test_ca ca;
    https_test_server server(ca.server());
    server.set_handler([](const orvi::test::recorded_request& request) {
        return canned_response::with(201, "text/plain", "got " + request.target);
    });
    // The double space before and the trailing space after the X-Two value test trimming.
    // Content-Length 5 matches the five body bytes of hello.
    const std::string wire =
        "POST /a?b=c HTTP/1.1\r\nHost: localhost\r\nX-Two:  spaced \r\nContent-Length: 5\r\n\r\nhello";
    const auto result = send(ca, server.port(), wire);

    ASSERT_FALSE(result.read_error) << result.read_error.message();
    EXPECT_EQ(result.response.result_int(), 201u);
    // The handler gives only the status code 201, so this reason phrase comes from the code.
    EXPECT_EQ(result.response.reason(), "Created");
    EXPECT_EQ(result.response.body(), "got /a?b=c");
    EXPECT_FALSE(result.shutdown_error) << result.shutdown_error.message();

    // Requests are recorded on the server thread, so the test waits until one is there before
    // reading the list.
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto request = server.requests().at(0);
    // raw() keeps the bytes exactly as sent, untrimmed spacing included.
    EXPECT_EQ(request.raw(), wire);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/a?b=c");
    // Field names keep the case and order in which they were sent.
    EXPECT_EQ(request.field_names(), (std::vector<std::string>{"Host", "X-Two", "Content-Length"}));
    // Lookup ignores case and returns the trimmed value, so " spaced " comes back as "spaced".
    EXPECT_EQ(request.field("x-two"), "spaced");
    EXPECT_EQ(request.body, "hello");
}

TEST(https_test_server, faults)
{
    orvi::test::test_ca ca;
    https_test_server server(ca.server());
    const std::string wire = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

    // Without an answer the read ends as the server ended the connection:
    // a FIN without close_notify, or a reset.
    struct row {
        server_fault fault;
        bool answered;
        boost::system::error_code read_error;
        boost::system::error_code shutdown_error;
    };
    // none answers and closes cleanly. close_without_close_notify answers, then drops TLS, so only
    // shutdown sees stream_truncated. drop and reset end before answering, so the read itself
    // fails: truncated for a FIN, connection_reset for a reset.
    const std::vector<row> rows = {
        {server_fault::none, true, {}, {}},
        {server_fault::close_without_close_notify, true, {}, ssl::error::stream_truncated},
        {server_fault::drop, false, ssl::error::stream_truncated, {}},
        {server_fault::reset, false, net::error::connection_reset, {}},
    };
    for (const auto& r : rows) {
        // Tags any failure with the fault's numeric value, so a failing row can be told apart.
        SCOPED_TRACE(static_cast<int>(r.fault));
        // The handler runs on the server thread, which outlives the rows: it
        // holds its own copy of what it reads.
        server.set_handler([fault = r.fault](const orvi::test::recorded_request&) {
            auto response = canned_response::with(200, "application/json", "{}");
            response.fault = fault;
            return response;
        });
        const auto result = send(ca, server.port(), wire);
        EXPECT_EQ(result.read_error, r.read_error) << result.read_error.message();
        // Rows that get no answer read no response, so their body and shutdown are not checked.
        if (r.answered) {
            EXPECT_EQ(result.response.body(), "{}");
            EXPECT_EQ(result.shutdown_error, r.shutdown_error) << result.shutdown_error.message();
        }
    }
}

// The connection stays open, silent, for as long as the server runs; it ends
// when the server stops.
TEST(https_test_server, never_answer_holds_the_connection_until_stop)
{
    orvi::test::test_ca ca;
    https_test_server server(ca.server());
    server.set_handler([](const orvi::test::recorded_request&) {
        canned_response response;
        response.fault = server_fault::never_answer;
        return response;
    });
    // Built by hand rather than with send, because send would block in a read that this server
    // never completes.
    net::io_context context;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(ca.ca_file().string());
    tls.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(context, tls);
    stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    stream.handshake(ssl::stream_base::client);
    net::write(stream, net::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    ASSERT_TRUE(server.wait_for_requests(1));

    // The read completes only when the connection ends (or, wrongly, with
    // an answer): run_for returns as soon as it has.
    std::optional<boost::system::error_code> ended;
    // A one-byte read completes on the first byte or on the end of the connection, so ended
    // captures whichever comes first.
    char byte = 0;
    stream.async_read_some(net::buffer(&byte, 1),
                           [&](boost::system::error_code ec, std::size_t) { ended = ec; });
    // Half a second with no answer and no close counts as holding the connection, so ended must
    // still be empty.
    context.run_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(ended) << "ended while the server runs: " << ended->message();

    server.stop();
    // run_for returns as soon as the read completes, so the 20 seconds is only an upper bound.
    context.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended) << "still open after the server stopped";
    // The read must end with an error, because stopping the server ends the connection without
    // sending a byte.
    EXPECT_TRUE(*ended);
}

TEST(https_test_server, untrusted_and_wrong_host_certificates_fail_the_handshake)
{
    orvi::test::test_ca ca({true, true});
    for (const auto* identity : {&ca.wrong_host(), &ca.untrusted()}) {
        https_test_server server(*identity);
        // The throw comes from the client's handshake. The server must still have counted the
        // accepted connection.
        EXPECT_THROW(send(ca, server.port(), "GET / HTTP/1.1\r\n\r\n"), boost::system::system_error);
        EXPECT_TRUE(server.wait_for_connections(1));
    }
}

TEST(https_test_server, plain_http_and_ssl_cert_file)
{
    // plain_http serves without TLS, so a bare TCP socket can talk to it.
    https_test_server server{https_test_server::plain_http{}};
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket, net::buffer(std::string("GET /x HTTP/1.1\r\nHost: y\r\n\r\n")));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    // No handler is set on this server, and the answer is 404.
    EXPECT_EQ(response.result_int(), 404u);
    EXPECT_EQ(server.requests().at(0).target, "/x");

    ::setenv("SSL_CERT_FILE", "/before", 1);
    {
        orvi::test::test_ca ca;
        // trust() points SSL_CERT_FILE at the CA file. Destroying the CA restores the earlier
        // value, which the marker /before makes visible.
        ca.trust();
        EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), ca.ca_file().string());
    }
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), "/before");
}

} // namespace

TEST(network_namespace, a_private_namespace_lends_fixed_ports_on_loopback)
{
    // An empty text means success. It comes first because the namespace reaches only threads
    // started later, and the server starts one.
    ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
    // Port 8080 exists only inside this namespace, so other processes using it outside do not
    // clash.
    https_test_server first{https_test_server::plain_http{}, 8080};
    EXPECT_EQ(first.port(), 8080);
    net::io_context context;
    tcp::socket socket(context);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), 8080));
    // The connect succeeds only if the server accepted on the fixed port inside the namespace.
    EXPECT_TRUE(first.wait_for_connections(1));
}
