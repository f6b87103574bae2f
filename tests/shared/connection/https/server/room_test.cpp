// A session at the bound: closed for room while a request it has already
// taken from the kernel waits for its turn on the connection's thread, and
// answering while fresh connections wait.
#include "shared/connection/https/server/session.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "shared/connection/https/server/admission.hpp"
#include "shared/connection/https/server/timeouts.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using orvi::connection::https::server::admission;

std::atomic<int> applied{0};

// Counts the requests to /apply it carries out.
struct counting_handler {
    void handle_request(http::request<http::string_body>& request, http::response<http::string_body>& response)
    {
        if (request.target() == "/apply") {
            ++applied;
        }
        response.set(http::field::content_type, "text/plain");
        response.body() = "done";
    }
};

using counting_session = orvi::connection::https::server::session<counting_handler>;

// One session on a context this test runs and stops, a TLS client that
// blocks, and the admission of a listener at its bound.
class https_room : public ::testing::Test {
protected:
    void SetUp() override
    {
        applied = 0;
        auto& limits = orvi::connection::https::server::timeouts::current();
        limits.handshake = limits.request = limits.write = limits.shutdown = 2s;
        server_tls_.use_certificate_chain_file(ca_.server().certificate.string());
        server_tls_.use_private_key_file(ca_.server().key.string(), asio::ssl::context::pem);
        asio::ip::tcp::acceptor acceptor(server_, {asio::ip::make_address("127.0.0.1"), 0});
        client_.next_layer().connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(server_);
        acceptor.accept(accepted);
        auto session = std::make_shared<counting_session>(std::move(accepted), server_tls_);
        auto ticket = admit();
        ASSERT_TRUE(ticket);
        ticket->accepted(0);
        session->keep(std::move(*ticket));
        session->run();
        run_server();
        client_.handshake(asio::ssl::stream_base::client);
    }

    void TearDown() override
    {
        boost::system::error_code ignored;
        client_.next_layer().close(ignored);
        stop_server();
        tickets_.clear();
    }

    void run_server()
    {
        server_.restart();
        running_ = std::async(std::launch::async, [this] { server_.run(); });
    }

    // Stops the server's context between two of its handlers.
    void stop_server()
    {
        server_.stop();
        if (running_.valid()) {
            ASSERT_EQ(running_.wait_for(30s), std::future_status::ready);
            running_.get();
        }
    }

    void send(const std::string& text) { asio::write(client_, asio::buffer(text)); }

    // A place for a connection with backlog others behind it, as the
    // listener asks; closed: the stage of one closed for it.
    std::optional<admission::ticket> admit(std::size_t backlog = 0, admission::stage* closed = nullptr)
    {
        admission::stage stage{};
        std::chrono::steady_clock::duration wait{};
        auto ticket = admission_->admit(0, std::chrono::steady_clock::now(), backlog, stage, wait);
        if (closed) {
            *closed = stage;
        }
        return ticket;
    }

    // The next answer, or nothing when the server closed first.
    std::optional<http::response<http::string_body>> answer()
    {
        http::response<http::string_body> response;
        boost::system::error_code error;
        http::read(client_, buffer_, response, error);
        if (error) {
            return std::nullopt;
        }
        return response;
    }

    // The bound's worth of other connections, all busy but, if given, one
    // in that stage; then one more, which closes a connection (in the stage
    // expected, if given) and leaves others waiting behind it.
    void admit_one_more(std::optional<admission::stage> other = std::nullopt,
                        std::optional<admission::stage> expected = std::nullopt)
    {
        while (admission_->connections() < admission::connection_limit) {
            tickets_.push_back(std::move(*admit()));
        }
        if (other) {
            tickets_.back().on_close_for_room([] {});
            tickets_.back().enter(*other);
        }
        admission::stage closed{};
        auto ticket = admit(5, &closed);
        ASSERT_TRUE(ticket);
        EXPECT_NE(closed, admission::stage::busy);
        if (expected) {
            EXPECT_EQ(closed, *expected);
        }
        tickets_.push_back(std::move(*ticket));
    }

    orvi::test::test_ca ca_;
    asio::io_context server_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{server_.get_executor()};
    asio::ssl::context server_tls_{asio::ssl::context::tls_server};
    asio::io_context client_context_;
    asio::ssl::context client_tls_{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> client_{client_context_, client_tls_};
    boost::beast::flat_buffer buffer_;
    std::future<void> running_;
    std::shared_ptr<admission> admission_ = std::make_shared<admission>(1);
    std::vector<admission::ticket> tickets_;
};

// The request is in the kernel's queue when the close comes, and taken from
// it by the event loop before the close runs: it is answered, or not
// carried out at all; never carried out without its answer.
TEST_F(https_room, request_read_when_the_close_comes_is_answered_or_not_carried_out)
{
    send("GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(answer());
    // Idle (or, on a slow machine, still in its answer), the server's
    // thread stopped.
    std::this_thread::sleep_for(50ms);
    stop_server();
    send("POST /apply HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    std::this_thread::sleep_for(100ms);
    admit_one_more();
    work_.reset();
    run_server();
    const auto last = answer();
    // Every handler has run: the session has ended.
    ASSERT_EQ(running_.wait_for(30s), std::future_status::ready);
    if (last) {
        EXPECT_EQ(last->body(), "done");
        EXPECT_EQ(applied, 1);
    } else {
        EXPECT_EQ(applied, 0) << "carried out, and its answer never sent";
    }
}

// While fresh connections wait, an answer is its connection's last though
// the next request came with it, in a TLS record of its own: that request is
// dropped, not carried out.
TEST_F(https_room, while_fresh_connections_wait_the_answer_is_the_last)
{
    admit_one_more(admission::stage::idle, admission::stage::idle);
    send("GET /first HTTP/1.1\r\nHost: localhost\r\n\r\n");
    send("POST /apply HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
    const auto first = answer();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->keep_alive());
    EXPECT_FALSE(answer()) << "a second answer on a connection that announced its close";
    EXPECT_EQ(applied, 0);
}

} // namespace
