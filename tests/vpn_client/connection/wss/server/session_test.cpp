// The status WebSocket of the local server against a real WebSocket client.
#include "vpn_client/connection/wss/server/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/connection/https/server/timeouts.hpp"
#include "tests/support/controller_access.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/ws_client.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/https/server/server.hpp"
#include "vpn_client/controller/controller_observers.hpp"
#include "vpn_client/status/status.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using boost::log::trivial::error;
using orvi::test::ws_client;
using velmo::configuration::configuration;
using velmo::controller::controller_signal;
using velmo::status::status;

constexpr unsigned short port = 9250;

// Every document the status publishes, in order.
class published {
public:
    published()
        : connection_(status::instance().connect<0>([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(text);
        }))
    {
    }
    ~published() { connection_.disconnect(); }

    std::vector<std::string> texts() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    boost::signals2::connection connection_;
};

// A change of the status document made on the controller thread.
void change(int n)
{
    orvi::test::emit_on_controller<controller_signal::active_request>(std::string("token"), std::string("controller"),
                                                                      "agent-" + std::to_string(n),
                                                                      std::string("company"));
}

// The local server on 127.0.0.1:9250 of a private network.
class status_socket : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        orvi::connection::https::server::timeouts::current().request = 2s;
        configuration::instance().set(configuration::rest_ssl_certificate, ca_.server().certificate.string());
        configuration::instance().set(configuration::rest_ssl_private_key, ca_.server().key.string());
        status::instance();
        server_.start();
        ASSERT_TRUE(server_.is_running());
    }

    void TearDown() override { server_.stop(); }

    std::unique_ptr<ws_client> connected(ws_client::options what = {})
    {
        auto client = std::make_unique<ws_client>(port, what);
        EXPECT_TRUE(client->connect()) << client->error();
        return client;
    }

    orvi::test::test_ca ca_;
    orvi::test::log_capture log_;
    velmo::connection::https::server::server server_{boost::asio::ip::make_address("127.0.0.1"), port, 3};
};

TEST_F(status_socket, two_clients_get_the_document_at_once_and_after_every_change)
{
    auto first = connected();
    auto second = connected();
    const std::string initial = status::instance().to_json();
    EXPECT_EQ(first->read(), initial);
    EXPECT_EQ(second->read(), initial);
    EXPECT_NE(initial.find("\"idle\""), std::string::npos) << initial;

    published documents;
    for (int n = 1; n <= 5; ++n) {
        change(n);
    }
    orvi::test::emit_on_controller<controller_signal::disconnected>();
    const auto texts = documents.texts();
    ASSERT_GE(texts.size(), 6u);
    for (auto* client : {first.get(), second.get()}) {
        for (const auto& text : texts) {
            EXPECT_EQ(client->read(), text);
        }
    }
    EXPECT_NE(texts[texts.size() - 2].find("agent-5"), std::string::npos) << texts[texts.size() - 2];
}

// Clients share their worker's delivery of each change: some leaving, and
// one joining afterwards, change nothing for the others.
TEST_F(status_socket, clients_that_leave_or_join_change_nothing_for_those_that_stay)
{
    std::vector<std::unique_ptr<ws_client>> clients;
    for (int i = 0; i < 9; ++i) {
        clients.push_back(connected());
        ASSERT_TRUE(clients.back()->read());
    }
    const auto ended = [this] {
        const auto messages = log_.messages();
        return std::count(messages.begin(), messages.end(), "[server_wss_session] ~session");
    };
    for (int i = 0; i < 9; i += 3) {
        EXPECT_TRUE(clients[i]->close());
        clients[i].reset();
    }
    for (int i = 0; i < 500 && ended() < 3; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended(), 3);

    published documents;
    change(1);
    const auto joined_at = documents.texts().size();
    clients.push_back(connected());
    // Its first document is the one of that moment; once read, it takes
    // every change.
    EXPECT_EQ(clients.back()->read(), status::instance().to_json());
    change(2);
    const auto texts = documents.texts();
    ASSERT_GT(texts.size(), joined_at);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!clients[i]) {
            continue;
        }
        const auto from = i == clients.size() - 1 ? joined_at : 0;
        for (auto text = texts.begin() + static_cast<std::ptrdiff_t>(from); text != texts.end(); ++text) {
            EXPECT_EQ(clients[i]->read(), *text) << "client " << i;
        }
    }
}

TEST_F(status_socket, ping_is_answered_and_keeps_the_connection)
{
    auto client = connected();
    ASSERT_TRUE(client->read());
    ASSERT_TRUE(client->ping());
    published documents;
    change(1);
    for (const auto& text : documents.texts()) {
        EXPECT_EQ(client->read(), text);
    }
    EXPECT_TRUE(client->pong_received());
}

TEST_F(status_socket, a_client_message_ends_the_session_without_a_close_frame)
{
    auto client = connected();
    ASSERT_TRUE(client->read());
    ASSERT_TRUE(client->send_text("hello"));
    EXPECT_FALSE(client->read());
    EXPECT_TRUE(client->closed()) << client->error();
    EXPECT_NE(client->error(), "The WebSocket stream was gracefully closed at both endpoints");
    change(1); // no session is left to push to
    EXPECT_FALSE(log_.contains_text("[server_wss_session] read:"));
    EXPECT_FALSE(log_.contains_text("[server_wss_session] write:"));
}

struct message_case {
    std::size_t size;
    std::string log_line; // start of the read's error line; empty: the session ends without one
};

void PrintTo(const message_case& c, std::ostream* os)
{
    *os << c.size;
}

class status_socket_message : public status_socket, public ::testing::WithParamInterface<message_case> {
};

// A message up to the bound ends the session as any does; a longer one is
// refused from its frame header, before the server holds it.
TEST_P(status_socket_message, ends_the_session)
{
    auto client = connected();
    ASSERT_TRUE(client->read());
    ASSERT_TRUE(client->send_text(std::string(GetParam().size, 'm')));
    EXPECT_FALSE(client->read());
    EXPECT_TRUE(client->closed()) << client->error();
    EXPECT_TRUE(log_.wait_for_text("[server_wss_session] ~session", std::chrono::steady_clock::now() + 10s));
    if (GetParam().log_line.empty()) {
        EXPECT_FALSE(log_.contains_text("[server_wss_session] read:"));
    } else {
        // The refusal (a close frame, then the TLS close) ends the read.
        EXPECT_TRUE(log_.contains_text(GetParam().log_line)) << ::testing::PrintToString(log_.messages());
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, status_socket_message,
    ::testing::Values(message_case{1024, ""},
                      message_case{2048, "[server_wss_session] read: ["}));

TEST_F(status_socket, a_close_frame_is_answered_quietly)
{
    auto client = connected();
    ASSERT_TRUE(client->read());
    EXPECT_TRUE(client->close()) << client->error();
    change(1);
    server_.stop();
    EXPECT_TRUE(log_.contains("[server_wss_session] ~session"));
    for (const auto& record : log_.records()) {
        EXPECT_NE(record.severity, error) << record.message;
    }
}

TEST_F(status_socket, stopping_the_server_ends_every_session)
{
    auto client = connected();
    ASSERT_TRUE(client->read());
    server_.stop();
    EXPECT_FALSE(client->read(5s));
    EXPECT_TRUE(client->closed()) << client->error();
    change(1); // the subscription is gone with the session
    EXPECT_TRUE(log_.contains("[server_wss_session] ~session"));
}

// A client that stops reading while the controller keeps publishing is
// ended when its queue passes the bound; the controller and the other
// client go on.
TEST_F(status_socket, a_client_that_stops_reading_holds_no_one)
{
    auto stalled = connected({"", "13", 4096});
    auto reader = connected();
    ASSERT_TRUE(stalled->read());
    ASSERT_TRUE(reader->read());

    // Enough documents to fill the stalled client's socket buffers many
    // times over, published in bursts; the next burst waits until the
    // reading client has had the one before, however slow the machine.
    constexpr int bursts = 250;
    constexpr int burst = 20;
    const std::string final_agent = "\"agent-" + std::to_string(bursts * burst) + "\"";
    std::string last;
    std::atomic<int> read_up_to{0};
    std::atomic<bool> reader_ended{false};
    std::thread reading([&] {
        const std::regex agent(R"re("agent-(\d+)")re");
        while (auto text = reader->read(30s)) {
            last = *text;
            std::smatch m;
            if (std::regex_search(last, m, agent)) {
                read_up_to = std::stoi(m[1]);
            }
            if (last.find(final_agent) != std::string::npos) {
                break;
            }
        }
        reader_ended = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto given_up = started + 120s;
    for (int b = 0; b < bursts; ++b) {
        orvi::test::run_on_controller([b] {
            for (int n = b * burst + 1; n <= (b + 1) * burst; ++n) {
                velmo::controller::testing_access::emit<controller_signal::active_request>(
                    velmo::controller::controller::instance(), std::string("token"), std::string("controller"),
                    "agent-" + std::to_string(n), std::string("company"));
            }
        });
        while (read_up_to < (b + 1) * burst && !reader_ended && std::chrono::steady_clock::now() < given_up) {
            std::this_thread::sleep_for(1ms);
        }
    }
    const auto publishing = std::chrono::steady_clock::now() - started;
    reading.join();
    EXPECT_EQ(last, status::instance().to_json()) << "the reading client got every document up to the last";
    // A controller held by the stalled client would not get through at all;
    // the bound leaves room for a sanitizer build on a loaded machine.
    EXPECT_LT(publishing, 60s);
    EXPECT_TRUE(log_.wait_for_text("[server_wss_session] write: client does not read, 257 messages waiting; closing",
                                    std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(log_.messages().size() - 1, [&] {
        std::size_t n = 0;
        for (const auto& m : log_.messages()) {
            n += m.find("client does not read") == std::string::npos ? 1 : 0;
        }
        return n;
    }()) << "only the stalled client was ended";
    while (stalled->read(10s)) {
    }
    EXPECT_TRUE(stalled->closed()) << stalled->error();
}

// A client that never reads, with a small receive buffer: the server's small
// send buffer fills after a few hundred documents, then its queue does.
TEST_F(status_socket, a_client_that_never_reads_is_ended_within_a_bounded_number_of_pushes)
{
    auto stalled = connected({"", "13", 4096});
    constexpr int bound = 2000;
    const std::string ended = "[server_wss_session] write: client does not read";
    int pushes = 0;
    // Far past the bound: without a small send buffer the kernel takes
    // megabytes, tens of thousands of documents. Pushed in small bursts with
    // room between them for the worker to write each one out, so that only a
    // full socket fills the queue.
    while (pushes < 10 * bound && !log_.contains_text(ended)) {
        for (int i = 0; i < 20; ++i) {
            change(++pushes);
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log_.contains_text(ended));
    EXPECT_LE(pushes, bound);
}

// Corner cases of the protocol: a key that is not the base64 text of 16
// bytes is refused; a close code is echoed only when a peer may send it.
struct protocol_case {
    const char* name;
    std::string key;     // empty: a fresh valid key
    std::uint16_t close; // sent after the handshake, when not 0
    unsigned status;
    bool echoed;
};

void PrintTo(const protocol_case& c, std::ostream* os)
{
    *os << c.name;
}

class status_socket_protocol : public status_socket, public ::testing::WithParamInterface<protocol_case> {
};

TEST_P(status_socket_protocol, checks_keys_and_close_codes)
{
    const auto& c = GetParam();
    ws_client::options what;
    what.key = c.key;
    ws_client client(port, what);
    const bool connected = client.connect();
    EXPECT_EQ(client.status(), c.status) << client.error();
    if (c.close == 0) {
        return;
    }
    ASSERT_TRUE(connected) << client.error();
    ASSERT_TRUE(client.read());
    const bool answered = client.close(c.close, 10s);
    EXPECT_EQ(answered && client.close_code() == c.close, c.echoed)
        << client.error() << " " << client.close_code();
    // The server goes on.
    EXPECT_TRUE(ws_client(port).connect());
}

INSTANTIATE_TEST_SUITE_P(
    table, status_socket_protocol,
    ::testing::Values(protocol_case{"key_of_16_bytes", "dGhlIHNhbXBsZSBub25jZQ==", 0, 101, false},
                      protocol_case{"key_abc", "abc", 0, 400, false},
                      protocol_case{"key_of_17_bytes", "dGhlIHNhbXBsZSBub25jZSE=", 0, 400, false},
                      protocol_case{"key_with_padding_bits_set", "dGhlIHNhbXBsZSBub25jZR==", 0, 400, false},
                      protocol_case{"key_without_padding", "dGhlIHNhbXBsZSBub25jZQ", 0, 400, false},
                      protocol_case{"close_1000", "", 1000, 101, true},
                      protocol_case{"close_1001", "", 1001, 101, true},
                      protocol_case{"close_3000", "", 3000, 101, true},
                      protocol_case{"close_4999", "", 4999, 101, true},
                      protocol_case{"close_999", "", 999, 101, false},
                      protocol_case{"close_1005", "", 1005, 101, false},
                      protocol_case{"close_2999", "", 2999, 101, false},
                      protocol_case{"close_5000", "", 5000, 101, false},
                      protocol_case{"close_65535", "", 65535, 101, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct upgrade_case {
    const char* name;
    ws_client::options what;
    bool accepted;
    unsigned status;
    std::string log_line; // a line that must be there, if any
};

void PrintTo(const upgrade_case& c, std::ostream* os)
{
    *os << c.name;
}

class status_socket_upgrade : public status_socket, public ::testing::WithParamInterface<upgrade_case> {
};

TEST_P(status_socket_upgrade, answers_by_origin_and_version)
{
    const auto& c = GetParam();
    ws_client client(port, c.what);
    EXPECT_EQ(client.connect(), c.accepted) << client.error();
    EXPECT_EQ(client.status(), c.status);
    if (c.accepted) {
        EXPECT_EQ(client.read(), status::instance().to_json());
    }
    if (!c.log_line.empty()) {
        // The server logs after its answer has gone out.
        EXPECT_TRUE(log_.wait_for_text(c.log_line, std::chrono::steady_clock::now() + 5s)) << c.log_line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    table, status_socket_upgrade,
    ::testing::Values(upgrade_case{"without_origin", {}, true, 101, ""},
                      upgrade_case{"own_origin", {"https://localhost:9250"}, true, 101, ""},
                      upgrade_case{"foreign_origin", {"https://attacker.example"}, false, 403,
                                   "[server_https_session] \"GET /status HTTP/1.1\" 'text/plain' '' 403 Forbidden"},
                      upgrade_case{"lookalike_origin", {"http://localhost:9250"}, false, 403, ""},
                      upgrade_case{"own_origin_then_foreign", {"https://localhost:9250", "13", 0, "https://evil.example"},
                                   false, 403, ""},
                      upgrade_case{"own_origin_twice", {"https://localhost:9250", "13", 0, "https://localhost:9250"},
                                   false, 403, ""},
                      upgrade_case{"wrong_version", {"", "12"}, false, 426,
                                   "[server_wss_session] accept: [boost.beast.websocket] "}),
    [](const auto& info) { return std::string(info.param.name); });

struct ordinary_case {
    const char* name;
    std::string request;
    std::string status_line;
};

void PrintTo(const ordinary_case& c, std::ostream* os)
{
    *os << c.name;
}

class status_socket_ordinary : public status_socket, public ::testing::WithParamInterface<ordinary_case> {
};

// Requests that are not upgrades, whatever their headers, are REST requests.
TEST_P(status_socket_ordinary, is_answered_over_http)
{
    const auto& c = GetParam();
    const fs::path file = program_data_.path() / "request";
    orvi::test::write_file(file, c.request);
    const auto result =
        orvi::test::run_shell("timeout 10 openssl s_client -quiet -connect 127.0.0.1:9250 < " + file.string());
    EXPECT_EQ(result.output.rfind(c.status_line, 0), 0u) << result.output;
    EXPECT_FALSE(log_.contains("[server_wss_session] session"));
}

const std::string upgrade_headers =
    "Host: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAccept: application/json\r\n";

INSTANTIATE_TEST_SUITE_P(
    table, status_socket_ordinary,
    ::testing::Values(ordinary_case{"http_1_0", "GET /status HTTP/1.0\r\n" + upgrade_headers + "\r\n", "HTTP/1.0 200 OK"},
                      ordinary_case{"post", "POST /status HTTP/1.1\r\n" + upgrade_headers + "Connection: close\r\n\r\n",
                                    "HTTP/1.1 405 Method Not Allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
