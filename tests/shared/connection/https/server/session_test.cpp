// The HTTPS session against real clients (openssl s_client, curl), with a
// small handler of its own.
#include "shared/connection/https/server/session.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/connection/https/server/listener.hpp"
#include "shared/connection/https/server/server.hpp"
#include "shared/connection/https/server/timeouts.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace fs = boost::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using boost::log::trivial::debug;
using boost::log::trivial::error;

// /throw throws, /none sets nothing, /echo answers the request body, any
// other target a small JSON document.
struct test_handler {
    // The request's Content-Type is filled in before the target is looked at, so every request
    // here has one, /throw included; the expected access lines below show 'text/plain' for
    // requests that sent none.
    void handle_request(http::request<http::string_body>& request, http::response<http::string_body>& response)
    {
        if (request[http::field::content_type].empty()) {
            request.set(http::field::content_type, "text/plain");
        }
        if (request.target() == "/throw") {
            // The message holds a newline. The case handler_exception_is_answered_500 expects it
            // logged as a backslash followed by n, and every exchange checks that no log message
            // contains a newline.
            throw std::runtime_error("boom\nforged line");
        }
        if (request.target() == "/none") {
            // Leaves the response untouched. The case
            // answer_without_content_type_gets_the_charset_alone expects an empty type followed by
            // "; charset=UTF-8", and a length of 0.
            return;
        }
        if (request.target() == "/echo") {
            response.set(http::field::content_type, "text/plain");
            // The body goes back as it was decoded, so the chunked case gets "abcde" with
            // Content-Length 5 (chunks of 3 + 2 bytes) and no chunk framing.
            response.body() = request.body();
            return;
        }
        response.set(http::field::content_type, "application/json");
        // These 11 bytes are the 11 that the access lines and the Content-Length of /status
        // answers expect.
        response.body() = "{\"ok\":true}";
    }
};

using test_session = orvi::connection::https::server::session<test_handler>;
using test_listener = orvi::connection::https::server::listener<test_session>;

class test_server : public orvi::connection::https::server::server<test_listener> {
public:
    test_server(const orvi::test::certificate_files& files)
        : server(boost::asio::ip::make_address("127.0.0.1"), 9250, 3)
        , files_(files)
    {
    }

protected:
    // Loads the test CA's server certificate chain and PEM key into the server's context. These
    // asio overloads throw on a bad file, so reaching the return means both loaded.
    bool init_ssl_context() override
    {
        ssl_context().use_certificate_chain_file(files_.certificate.string());
        ssl_context().use_private_key_file(files_.key.string(), boost::asio::ssl::context::pem);
        return true;
    }

private:
    orvi::test::certificate_files files_;
};

// Used by SetUp as the handshake, request and write limit. Also used by the checks that an
// idle-closed connection, or a stalled client, lasted at least this long.
constexpr auto short_wait = 2000ms;

// A server on 127.0.0.1:9250 of a private network, waiting at most two
// seconds on its clients.
class https_session : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A non-empty result fails the test before the server is started.
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        // Only the handshake, request and write limits are changed, all before start(); the
        // shutdown limit keeps whatever value it had.
        auto& limits = orvi::connection::https::server::timeouts::current();
        limits.handshake = short_wait;
        limits.request = short_wait;
        limits.write = short_wait;
        server_.start();
        ASSERT_TRUE(server_.is_running());
    }

    void TearDown() override
    {
        // The server is stopped before the folder holding the request files is removed.
        server_.stop();
        fs::remove_all(folder_);
    }

    // Sends the bytes through openssl s_client and returns all it received
    // until the server closed (or a minute passed: exit code 124).
    orvi::test::shell_result exchange(const std::string& bytes)
    {
        // Each call writes its own file, so two exchanges in one test never share input.
        const fs::path file = folder_ / fs::unique_path("request-%%%%%%");
        orvi::test::write_file(file, bytes);
        // With -quiet, s_client keeps reading after its input ends. Its output ends only when the
        // server closes, or when timeout kills it after 60 seconds and exits with 124.
        return orvi::test::run_shell("timeout 60 openssl s_client -quiet -connect 127.0.0.1:9250 < " + file.string());
    }

    // Waits until the server has freed every session, so that nothing more
    // of them is still to be logged.
    bool sessions_over()
    {
        // Gives up after a minute and returns false, so a session that never ends fails the
        // caller's ASSERT instead of hanging the run.
        const auto until = std::chrono::steady_clock::now() + 60s;
        // Compares whole messages: the loop runs while the log holds fewer exact "~session"
        // messages than exact "session" ones, polling every 10ms.
        while (count_text("[server_https_session] ~session") < count_text("[server_https_session] session")) {
            if (std::chrono::steady_clock::now() >= until) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::size_t count_text(const std::string& text)
    {
        std::size_t n = 0;
        for (const auto& message : log_.messages()) {
            // Only messages equal to text count; the bool adds as 0 or 1, so a message that merely
            // contains text adds nothing.
            n += message == text;
        }
        return n;
    }

    // Overlapping hits count too, because each search resumes one past the last hit: count("aaa",
    // "aa") finds positions 0 and 1 and returns 2.
    static std::size_t count(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    // Declaration order matters. ca_ precedes server_, which is built from ca_.server(), and
    // folder_ precedes made_, whose initializer creates it. log_ is constructed before server_ and
    // destroyed after it.
    orvi::test::test_ca ca_;
    fs::path folder_ = fs::temp_directory_path() / fs::unique_path("https-session-%%%%-%%%%");
    bool made_ = fs::create_directories(folder_);
    orvi::test::log_capture log_;
    test_server server_{ca_.server()};
};

enum class closing {
    at_once,        // right after the answer
    when_idle,      // after the idle time
    after_the_body, // once it has read what the client still sends
};

// The answer parts are searched for one after another, each from where the previous one ended.
// They must appear in that order, but anything may lie between them.
struct exchange_case {
    const char* name;
    std::string request;
    std::vector<std::string> answer; // parts of the answer, in order; none: no answer at all
    std::size_t answers;             // status lines expected
    closing closed;                  // when the server ends the connection
    std::string log_line;            // a log message that must be there
};

// Lets gtest name a case by its name rather than print requests that run to two MiB.
void PrintTo(const exchange_case& c, std::ostream* os)
{
    *os << c.name;
}

// Sent twice in one write to make two pipelined requests.
const std::string get = "GET /status HTTP/1.1\r\nHost: localhost\r\nUser-Agent: t\r\n\r\n";

// Sizes sit on either side of the bounds. 8200 header bytes exceed 8192; 1048577 body bytes are
// one over 1 MiB, while 1048576 is served. The 413 body "Payload Too Large\n" is 17 characters
// plus the newline, giving the 18 in its log line. The never-ending cases send 2097152 bytes with
// no line end. In logs, a tab shows as \x09, each byte of a multi-byte separator as \x.., and a
// backslash as itself.
const std::vector<exchange_case> exchange_cases{
    {"keep_alive_serves_pipelined_requests_on_one_connection",
     get + get,
     {"HTTP/1.1 200 OK", "Content-Type: application/json; charset=UTF-8", "Content-Length: 11", "{\"ok\":true}"},
     2,
     closing::when_idle,
     "[server_https_session] read: idle connection closed"},
    {"connection_close_is_answered_and_the_connection_shut_down",
     "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" + get,
     {"HTTP/1.1 200 OK", "Connection: close"},
     1,
     closing::at_once,
     "[server_https_session] \"GET /status HTTP/1.1\" 'text/plain' '' 200 OK 11 \"\""},
    {"http_1_0_is_answered_in_kind_and_closed",
     "GET /status HTTP/1.0\r\nAccept: application/json\r\n\r\n",
     {"HTTP/1.0 200 OK"},
     1,
     closing::at_once,
     "[server_https_session] \"GET /status HTTP/1.0\" 'text/plain' 'application/json' 200 OK 11 \"\""},
    {"http_1_0_keep_alive_stays_open",
     "GET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /status HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     {"HTTP/1.0 200 OK", "Connection: keep-alive"},
     2,
     closing::when_idle,
     "[server_https_session] read: idle connection closed"},
    {"header_over_8192_bytes_gets_no_answer",
     "GET /status HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(8200, 'a') + "\r\n\r\n",
     {},
     0,
     closing::at_once,
     "[server_https_session] read: [beast.http] header limit exceeded"},
    {"body_over_1_MiB_gets_413",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n" + std::string(1048577, 'b'),
     {"HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n", "Payload Too Large\n"},
     1,
     closing::after_the_body,
     "' 413 Payload Too Large 18 \""},
    {"body_of_exactly_1_MiB_is_served",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
         std::string(1048576, 'c'),
     {"HTTP/1.1 200 OK", "Content-Length: 1048576", std::string(1048576, 'c')},
     1,
     closing::at_once,
     "[server_https_session] \"POST /echo HTTP/1.1\" 'text/plain' '' 200 OK 1048576 \"\""},
    {"chunked_body_is_decoded",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
     {"Content-Length: 5", "abcde"},
     1,
     closing::at_once,
     "[server_https_session] \"POST /echo HTTP/1.1\" 'text/plain' '' 200 OK 5 \"\""},
    {"chunk_size_line_that_never_ends_gets_no_answer",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(2097152, 'a'),
     {},
     0,
     closing::at_once,
     "[server_https_session] read: [beast.http] buffer overflow"},
    {"trailer_that_never_ends_gets_no_answer",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
         std::string(2097152, 't'),
     {},
     0,
     closing::at_once,
     "[server_https_session] read: [beast.http] buffer overflow"},
    {"malformed_request_gets_400_and_is_closed",
     "GET /status HTTP/1.1\r\nHost localhost\r\n\r\n",
     {"HTTP/1.1 400 Bad Request", "Connection: close", "Bad Request"},
     1,
     closing::at_once,
     "[server_https_session] read: [beast.http] bad field"},
    {"malformed_request_line_gets_400",
     "GET /status HTTP/9\r\nHost: localhost\r\n\r\n",
     {"HTTP/1.1 400 Bad Request"},
     1,
     closing::at_once,
     "[server_https_session] read: [beast.http] bad version"},
    {"expect_100_continue_gets_the_go_ahead_before_the_answer",
     "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n"
     "Connection: close\r\n\r\nabc",
     {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK", "abc"},
     2,
     closing::at_once,
     "[server_https_session] \"POST /echo HTTP/1.1\" 'text/plain' '' 200 OK 3 \"\""},
    {"http_1_0_expect_gets_no_go_ahead",
     "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
     {"HTTP/1.0 200 OK", "abc"},
     1,
     closing::at_once,
     "[server_https_session] \"POST /echo HTTP/1.0\" 'text/plain' '' 200 OK 3 \"\""},
    {"handler_exception_is_answered_500",
     "GET /throw HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
     {"HTTP/1.1 500 Internal Server Error", "Content-Type: text/plain; charset=UTF-8",
      "X-Content-Type-Options: nosniff\r\n", "Internal Server Error"},
     1,
     closing::at_once,
     "[server_https_session] handle_request: boom\\nforged line"},
    {"answer_without_content_type_gets_the_charset_alone",
     "OPTIONS /none HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
     {"HTTP/1.1 200 OK", "Content-Type: ; charset=UTF-8", "Content-Length: 0", "X-Content-Type-Options: nosniff\r\n"},
     1,
     closing::at_once,
     "[server_https_session] \"OPTIONS /none HTTP/1.1\" 'text/plain' '' 200 OK 0 \"\""},
    {"unknown_method_and_outside_text_are_logged_safely",
     "BREW /pot?x=1 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a\tb\\c\r\nConnection: close\r\n\r\n",
     {"HTTP/1.1 200 OK"},
     1,
     closing::at_once,
     "[server_https_session] \"<unknown> /pot?x=1 HTTP/1.1\" 'text/plain' '' 200 OK 11 \"a\\x09b\\c\""},
    {"line_separators_in_the_user_agent_are_escaped",
     "GET /status HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a\xe2\x80\xa8" "b\xc2\x85" "c\r\nConnection: close\r\n\r\n",
     {"HTTP/1.1 200 OK"},
     1,
     closing::at_once,
     "[server_https_session] \"GET /status HTTP/1.1\" 'text/plain' '' 200 OK 11 \"a\\xe2\\x80\\xa8b\\xc2\\x85c\""},
};

// gtest builds a fresh fixture, and so a fresh server, for every case in the table.
class https_exchange : public https_session, public ::testing::WithParamInterface<exchange_case> {
};

TEST_P(https_exchange, answers_as_the_request_asks)
{
    const auto& c = GetParam();
    // One s_client connection per case, so all requests in c.request share one connection.
    const auto result = exchange(c.request);
    std::size_t at = 0;
    for (const auto& part : c.answer) {
        // Searching from at makes order count. In the Expect case, "abc" must follow "HTTP/1.1 200
        // OK", which must follow the 100 Continue line.
        const auto found = result.output.find(part, at);
        // Part and output are cut short because bodies run to a MiB.
        ASSERT_NE(found, std::string::npos) << part.substr(0, 200) << "\n" << result.output.substr(0, 2000);
        at = found + part.size();
    }
    // An empty list of parts means the server sent not one byte.
    if (c.answer.empty()) {
        EXPECT_EQ(result.output, "");
    }
    // Interim status lines count too: the 100-continue case expects 2, one "HTTP/1.1 100 Continue"
    // and one "HTTP/1.1 200 OK".
    EXPECT_EQ(count(result.output, "HTTP/1."), c.answers) << result.output.substr(0, 2000);
    // 124 is the exit code that timeout gives when it kills s_client after 60 seconds.
    EXPECT_NE(result.exit_code, 124) << "the server closes the connection";
    // A kept-alive connection ends only by the idle limit, short_wait, so the exchange lasts at
    // least 2000ms.
    if (c.closed == closing::when_idle) {
        EXPECT_GE(result.elapsed, short_wait) << "the connection stays open until it is idle";
    }
    // The server may log after the client has its answer.
    EXPECT_TRUE(log_.wait_for_text(c.log_line, std::chrono::steady_clock::now() + 10s)) << c.log_line;
    // Catches the /throw message with its newline and the requests carrying control bytes.
    for (const auto& message : log_.messages()) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    // An access line begins with the quoted request line, so any such text means a refused request
    // was logged as answered.
    if (c.answers == 0) {
        EXPECT_FALSE(log_.contains_text("[server_https_session] \"")) << "no access line without an answer";
    }
    if (c.closed != closing::when_idle) {
        // Closed by the server itself, not by one of its time limits.
        ASSERT_TRUE(sessions_over());
        // Exactly one session line shows the whole case used one connection.
        EXPECT_EQ(count_text("[server_https_session] session"), 1u);
        EXPECT_FALSE(log_.contains_text("idle connection closed")) << ::testing::PrintToString(log_.messages());
        EXPECT_FALSE(log_.contains_text("due to a timeout")) << ::testing::PrintToString(log_.messages());
    }
}

INSTANTIATE_TEST_SUITE_P(table, https_exchange, ::testing::ValuesIn(exchange_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(https_session, curl_reuses_one_connection_and_posts_a_body)
{
    const fs::path body = folder_ / "body";
    orvi::test::write_file(body, std::string(100000, 'x'));
    // The options before --next, body and header included, apply to both of the first two URLs.
    // --next starts a third transfer of /status, with its body sent to /dev/null. Each transfer is
    // followed by its "|code connects|" write-out.
    const auto result = orvi::test::run_shell(
        "timeout 20 curl -sk -w '|%{http_code} %{num_connects}|' https://127.0.0.1:9250/status "
        "--data-binary @" + body.string() + " -H 'Content-Type: application/octet-stream' https://127.0.0.1:9250/echo "
        "--next -sk -w '|%{http_code} %{num_connects}|' -o /dev/null https://127.0.0.1:9250/status");
    // One connect for the first transfer: curl opened a connection.
    EXPECT_NE(result.output.find("{\"ok\":true}|200 1|"), std::string::npos) << result.output.substr(0, 300);
    // Zero connects: the echo of the 100000 bytes reused that connection.
    EXPECT_NE(result.output.find(std::string(100000, 'x') + "|200 0|"), std::string::npos);
    // Searching from 8 bytes before the end requires the last write-out to close the output. Its 0
    // connects shows the transfer after --next reused the connection too.
    EXPECT_NE(result.output.find("|200 0|", result.output.size() - 8), std::string::npos) << "the same connection";
    EXPECT_TRUE(log_.wait_for(debug,
                              "[server_https_session] \"POST /echo HTTP/1.1\" 'application/octet-stream' "
                              "'*/*' 200 OK 100000 \"curl/7.88.1\"",
                              std::chrono::steady_clock::now() + 10s));
}

// The body is refused from its length, before it is read: the client gets
// 413 rather than a connection closed under it.
TEST_F(https_session, curl_over_the_body_limit_gets_413)
{
    const fs::path body = folder_ / "body";
    // 1048577 bytes, one past the 1 MiB limit, so the length alone is over it.
    orvi::test::write_file(body, std::string(1048577, 'x'));
    const auto result = orvi::test::run_shell("timeout 20 curl -sk -o /dev/null -w '%{http_code}' "
                                              "--data-binary @" + body.string() + " https://127.0.0.1:9250/echo");
    // -o /dev/null leaves only the status code written by -w.
    EXPECT_EQ(result.output, "413");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(log_.wait_for_text("' 413 Payload Too Large 18 \"curl/", std::chrono::steady_clock::now() + 10s));
}

// curl asks for the go-ahead and, without one, waits its time-out (here a
// minute) before it sends the body.
TEST_F(https_session, curl_expecting_100_continue_sends_its_body_at_once)
{
    // The outer timeout of 90 seconds exceeds curl's 60 second wait, so a missing go-ahead shows
    // as a slow success, caught by the elapsed check, rather than as a kill.
    const auto result = orvi::test::run_shell(
        "timeout 90 curl -sk --expect100-timeout 60 -H 'Expect: 100-continue' -w '|%{http_code}' "
        "--data-binary abc https://127.0.0.1:9250/echo");
    EXPECT_EQ(result.output, "abc|200");
    // 40 seconds is well short of the 60 that curl would wait without a go-ahead.
    EXPECT_LT(result.elapsed, 40s) << "curl waited for a go-ahead that never came";
}

// A TLS client in Python, which tells a TLS close notification from a bare
// end of the connection: sends the request and prints what it received,
// then "close_notify" or "truncated".
std::string python_tls_exchange(const std::string& request)
{
    // Certificate checks are off because the test CA is not in the default trust store. With
    // suppress_ragged_eofs=False, an end without close_notify raises SSLEOFError, while an empty
    // recv marks a clean close. The request arrives as escaped text; unicode_escape then latin-1
    // turn it into bytes, one per character.
    const auto script = "import socket, ssl, sys\n"
                        "ctx = ssl.create_default_context()\n"
                        "ctx.check_hostname = False\n"
                        "ctx.verify_mode = ssl.CERT_NONE\n"
                        "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', 9250), timeout=10),\n"
                        "                    suppress_ragged_eofs=False)\n"
                        "s.sendall(sys.argv[1].encode().decode('unicode_escape').encode('latin-1'))\n"
                        "data = b''\n"
                        "try:\n"
                        "    while True:\n"
                        "        chunk = s.recv(65536)\n"
                        "        if not chunk:\n"
                        "            end = 'close_notify'\n"
                        "            break\n"
                        "        data += chunk\n"
                        "except ssl.SSLEOFError:\n"
                        "    end = 'truncated'\n"
                        "print(data.decode('latin-1') + end)\n";
    // The script and the request are each quoted for the shell; only the standard output is
    // returned.
    return orvi::test::run_shell("timeout 15 python3 -c " + orvi::test::shell_quote(script) + " " +
                                 orvi::test::shell_quote(request))
        .output;
}

TEST_F(https_session, malformed_request_is_answered_and_closed_with_a_tls_close_notification)
{
    // The doubled backslashes reach Python as \r\n text, which the script turns into CR LF. "Host
    // localhost" lacks its colon.
    const auto output = python_tls_exchange("GET /status HTTP/1.1\\r\\nHost localhost\\r\\n\\r\\n");
    // rfind from position 0 matches only at the start, so the output must begin with the 400
    // status line.
    EXPECT_EQ(output.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << output;
    // The newline is the one print adds after the end marker.
    EXPECT_NE(output.find("close_notify\n"), std::string::npos) << output;
}

// A client that leaves without its TLS close notification after its answer
// (as browsers and pollers do) is no fault of the server's.
TEST_F(https_session, client_leaving_without_close_notification_is_a_debug_line)
{
    // The script reads until the JSON body has come, then closes the socket without unwrap, so no
    // TLS close notification is sent.
    const auto script = "import socket, ssl\n"
                        "ctx = ssl.create_default_context()\n"
                        "ctx.check_hostname = False\n"
                        "ctx.verify_mode = ssl.CERT_NONE\n"
                        "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', 9250), timeout=10))\n"
                        "s.sendall(b'GET /status HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n')\n"
                        "data = b''\n"
                        "while b'{\"ok\":true}' not in data:\n"
                        "    data += s.recv(4096)\n"
                        "s.close()\n"
                        "print('done')\n";
    const auto result = orvi::test::run_shell("timeout 15 python3 -c " + orvi::test::shell_quote(script));
    // "done" followed by print's newline shows the script read its whole answer.
    ASSERT_EQ(result.output, "done\n");
    const auto line = "[server_https_session] read: connection closed by the client";
    // The message must carry debug severity; the server may log it up to a minute later.
    EXPECT_TRUE(log_.wait_for(debug, line, std::chrono::steady_clock::now() + 60s))
        << ::testing::PrintToString(log_.messages());
    // No record of error severity may appear, for this disconnect or anything else.
    for (const auto& record : log_.records()) {
        EXPECT_NE(record.severity, error) << record.message;
    }
}

struct slow_case {
    const char* name;
    std::string script; // reaches 127.0.0.1:9250 and stalls
    std::string log_line;
    // The level that log_line must be logged at.
    boost::log::trivial::severity_level severity;
};

void PrintTo(const slow_case& c, std::ostream* os)
{
    *os << c.name;
}

class https_slow_client : public https_session, public ::testing::WithParamInterface<slow_case> {
};

// A client that stalls is cut off after the bound, and others are served
// meanwhile.
TEST_P(https_slow_client, is_cut_off_and_holds_no_one)
{
    const auto& c = GetParam();
    const auto started = std::chrono::steady_clock::now();
    std::string other;
    {
        // The stalled client runs in the background, and curl makes an ordinary request 0.3
        // seconds later. wait then holds the shell until the stalled client's command ends, which
        // happens before its 60 second timeout only if the server cuts it off.
        const auto stalled = orvi::test::run_shell("(" + c.script + ") & sleep 0.3; "
                                                   "timeout 30 curl -sk https://127.0.0.1:9250/status; wait");
        other = stalled.output;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // curl was answered while the other client stalled.
    EXPECT_NE(other.find("{\"ok\":true}"), std::string::npos) << other;
    // At least short_wait: wait held until the stalled client was cut off at the limit.
    EXPECT_GE(elapsed, short_wait);
    // Under 40 seconds: the cut came well before the stalled command's own 60 second timeout.
    EXPECT_LT(elapsed, 40s) << "the stalled client was cut off";
    // The server logs once it has cut the client off, after the client has gone.
    EXPECT_TRUE(log_.wait_for(c.severity, c.log_line, std::chrono::steady_clock::now() + 10s))
        << c.log_line << "\n" << ::testing::PrintToString(log_.messages());
}

// The first case opens a bare TCP connection with bash and never starts TLS. The second sends half
// a header, then sleeps. The third declares 2000000 body bytes, over 1 MiB, then sends one byte
// every 50ms, never silent long enough for the request limit alone. The fourth never sends. Only
// the half-sent header is logged at error severity.
const std::vector<slow_case> slow_cases{
    {"silent_tcp_client_in_the_tls_handshake",
     "timeout 60 bash -c 'exec 3<>/dev/tcp/127.0.0.1/9250; cat <&3 >/dev/null'",
     "[server_https_session] handshake: nothing came, connection closed", debug},
    {"half_sent_request_header",
     "timeout 60 openssl s_client -quiet -connect 127.0.0.1:9250 >/dev/null "
     "< <(printf 'GET /status HTTP/1.1\\r\\nHost: loc'; sleep 50)",
     "[server_https_session] read: [boost.beast] The socket was closed due to a timeout", error},
    // What follows a 413 is read and dropped within the request's time, not
    // within the request's time after each byte.
    {"body_sent_on_after_413",
     "timeout 60 openssl s_client -quiet -connect 127.0.0.1:9250 >/dev/null "
     "< <(printf 'POST /echo HTTP/1.1\\r\\nHost: localhost\\r\\nContent-Length: 2000000\\r\\n\\r\\n'; "
     "while sleep 0.05; do printf x; done)",
     "[server_https_session] read: still sending after its last answer when the request's time ran out; "
     "connection closed",
     debug},
    {"connection_that_never_sends_a_request",
     "timeout 60 openssl s_client -quiet -connect 127.0.0.1:9250 >/dev/null < <(sleep 50)",
     "[server_https_session] read: idle connection closed", debug},
};

INSTANTIATE_TEST_SUITE_P(table, https_slow_client, ::testing::ValuesIn(slow_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
