/*
 * Exercises the blocking line client against a local recording peer and against targets that
 * cannot be reached, checking both the bytes that arrive and what gets logged. Each test creates a
 * log_capture before it creates the client, so the capture sees every record from construction,
 * writes and destruction. errors() then keeps only the error-level records. The failure cases are
 * parameterised by a host and a port factory, so each port is built only when its case runs. The
 * timeout case relies on stalled_listener filling a listen queue, so that a further connect is
 * never answered.
 */
#include "shared/connection/tcp/sync/client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/line_recorder.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using orvi::connection::tcp::sync::client;
using orvi::test::line_recorder;
using orvi::test::log_capture;
using severity = boost::log::trivial::severity_level;

// Keeps the messages of records at error severity or above, in the order the capture holds them.
// Info and warning records are dropped, so a test that counts errors ignores quieter output.
std::vector<std::string> errors(const log_capture& log)
{
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.severity >= severity::error) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    // With position 0 this never throws. A text shorter than prefix compares its whole self
    // against prefix, the lengths differ, and the result is false; an empty prefix gives true.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A free loopback port on which nothing listens.
unsigned short closed_port()
{
    boost::asio::io_context context;
    // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so
    // the port is left with nothing listening on it, which is what the refused case needs.
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

// A listener whose accept queue is full, so that further connects get no answer.
class stalled_listener {
public:
    // Binds to a system-chosen loopback port with a backlog of 0, then opens up to 16 non-blocking
    // connections. Nothing ever accepts, so each completed connection stays in the queue. The loop
    // stops at the first connection that does not become writable within 300 ms. If bind, listen
    // or getsockname fails, port_ stays 0 and full_ stays false, and the timeout test's assertion
    // on full() stops it.
    stalled_listener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname rewrites address with the chosen port, and that same address is then the
        // connect target of every filler.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 16 && !full_; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(filler, F_SETFL, O_NONBLOCK);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
            fillers_.push_back(filler);
            pollfd writable{filler, POLLOUT, 0};
            // A result of 0 means the 300 ms passed with no connect completion. Any readiness,
            // success or error, returns 1 and the loop opens another filler.
            full_ = ::poll(&writable, 1, 300) == 0;
        }
    }
    // Closes every filler and then the listener. Nothing was accepted, so there are no accepted
    // sockets to close.
    ~stalled_listener()
    {
        for (int filler : fillers_) {
            ::close(filler);
        }
        ::close(listener_);
    }
    unsigned short port() const { return port_; }
    bool full() const { return full_; }

private:
    int listener_ = -1;
    unsigned short port_ = 0;
    bool full_ = false;
    // Every filler socket opened, kept open until destruction so their connections go on occupying
    // the queue.
    std::vector<int> fillers_;
};

// The inner scope makes the client's destructor run before wait_for_closed, so the close the peer
// sees comes from destruction, not from an explicit close().
TEST(tcp_sync_client, writes_lines_and_closes_quietly)
{
    // The peer greets like a management interface; the client never reads it.
    line_recorder peer(">INFO:management interface\r\nENTER PASSWORD:");
    log_capture log;
    const std::string large(200000, 'x');
    {
        client line_client("localhost", std::to_string(peer.port()));
        EXPECT_TRUE(line_client.is_open());
        EXPECT_TRUE(line_client.write_line("s3cret-password"));
        EXPECT_TRUE(line_client.write_line(""));
        EXPECT_TRUE(line_client.write_line(large));
        // Counted from the lines: 15 characters of password plus a line feed is 16, the empty line
        // is a lone line feed, and the large line is 200000 plus one, which makes 200018 bytes in
        // all.
        ASSERT_TRUE(peer.wait_for_bytes(16 + 1 + large.size() + 1));
    }
    EXPECT_TRUE(peer.wait_for_closed(1));
    // The peer's greeting was never read, yet the bytes arrive whole and in order.
    EXPECT_EQ(peer.received(), "s3cret-password\n\n" + large + "\n");
    EXPECT_EQ(peer.connections(), 1u);
    // Nothing is logged, least of all a line that was written.
    EXPECT_TRUE(errors(log).empty());
    EXPECT_FALSE(log.contains_text("s3cret"));
}

TEST(tcp_sync_client, tries_every_address_until_one_accepts)
{
    // An absent host name resolves to ::1 before 127.0.0.1; only the latter listens.
    line_recorder peer;
    boost::asio::io_context context;
    // These asserts guard the premise. With only one address, or IPv4 first, the fallback would go
    // unexercised, so the test stops instead.
    const auto addresses = boost::asio::ip::tcp::resolver(context).resolve("", std::to_string(peer.port()));
    ASSERT_GE(addresses.size(), 2u);
    ASSERT_TRUE(addresses.begin()->endpoint().address().is_v6());
    log_capture log;
    {
        client line_client("", std::to_string(peer.port()));
        // The result is not checked; the bytes the peer receives prove the write reached the IPv4
        // listener.
        line_client.write_line("hold");
        ASSERT_TRUE(peer.wait_for_bytes(5));
    }
    EXPECT_EQ(peer.received(), "hold\n");
    // The failed IPv6 attempt must not show up as an error once a later address connects.
    EXPECT_TRUE(errors(log).empty());
}

// One way for opening to fail: a host, a port made on demand so closed_port runs when the case
// runs and not at registration, and the text that the open error must start with.
struct failure_case {
    const char* name;
    std::string host;
    std::function<std::string()> port;
    std::string open_error;
};

// Lets gtest print a case by its name instead of the raw bytes of the struct.
void PrintTo(const failure_case& param, std::ostream* out)
{
    *out << param.name;
}

class tcp_sync_client_failure : public ::testing::TestWithParam<failure_case> {};

// Every operation on a client that never connected logs exactly one error. The count of 2 inside
// the scope shows that the close error comes only at destruction.
TEST_P(tcp_sync_client_failure, every_operation_logs_once_and_returns)
{
    const auto& param = GetParam();
    log_capture log;
    {
        client line_client(param.host, param.port());
        EXPECT_FALSE(line_client.is_open());
        EXPECT_FALSE(line_client.write_line("s3cret-password"));
        ASSERT_EQ(errors(log).size(), 2u);
    }
    const auto lines = errors(log);
    ASSERT_EQ(lines.size(), 3u);
    // Only prefixes are compared, because the text after them comes from the system or the
    // resolver.
    EXPECT_TRUE(starts_with(lines[0], "[tcp::sync] cannot open connection: " + param.open_error)) << lines[0];
    EXPECT_TRUE(starts_with(lines[1], "[tcp::sync] cannot send request: write: ")) << lines[1];
    EXPECT_TRUE(starts_with(lines[2], "[tcp::sync] cannot close connection: shutdown: ")) << lines[2];
    EXPECT_FALSE(log.contains_text("s3cret"));
}

// The unresolvable case keeps a numeric host so that only the service name fails. The last lambda
// names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    cases, tcp_sync_client_failure,
    ::testing::Values(failure_case{"refused", "127.0.0.1", [] { return std::to_string(closed_port()); },
                                   "connect: Connection refused"},
                      failure_case{"unresolvable", "127.0.0.1", [] { return std::string("no-such-service"); },
                                   "resolve: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(tcp_sync_client, connect_without_answer_ends_after_the_timeout)
{
    stalled_listener listener;
    ASSERT_TRUE(listener.full());
    log_capture log;
    const auto started = std::chrono::steady_clock::now();
    // Construction blocks while connecting, so timing the constructor times the connect.
    client line_client("127.0.0.1", std::to_string(listener.port()), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(30)) << "the connect ended at its timeout";
    ASSERT_EQ(errors(log).size(), 1u);
    EXPECT_EQ(errors(log)[0], "[tcp::sync] cannot open connection: connect: Connection timed out");
    // Unconnected from then on: a write fails at once instead of waiting.
    line_client.write_line("quit");
    EXPECT_TRUE(starts_with(errors(log).back(), "[tcp::sync] cannot send request: write: ")) << errors(log).back();
}

// An explicit close() succeeds silently. The destructor then closes again, its shutdown fails on
// the closed socket, and it logs the only error.
TEST(tcp_sync_client, close_then_destroy_logs_the_second_close)
{
    line_recorder peer;
    log_capture log;
    {
        client line_client("127.0.0.1", std::to_string(peer.port()));
        line_client.write_line("signal SIGTERM");
        line_client.close();
        EXPECT_FALSE(line_client.is_open());
        EXPECT_TRUE(peer.wait_for_closed(1));
        EXPECT_TRUE(errors(log).empty());
    }
    EXPECT_EQ(peer.received(), "signal SIGTERM\n");
    ASSERT_EQ(errors(log).size(), 1u);
    EXPECT_TRUE(starts_with(errors(log)[0], "[tcp::sync] cannot close connection: shutdown: ")) << errors(log)[0];
}

} // namespace
