#include "shared/connection/https/client/session.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/base64.hpp"
#include "shared/connection/https/client/proxy_error.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/request_outcome.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tinyproxy.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace {

namespace http = boost::beast::http;
using orvi::connection::https::client::session;
using orvi::test::canned_response;
using orvi::test::https_test_server;
using orvi::test::request_outcome;
using orvi::test::server_fault;
using orvi::test::tinyproxy;
using settings = velmo::configuration::configuration;
using severity = boost::log::trivial::severity_level;

const std::string token = "tok-3f9a8b7c";

class https_session_test : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        ca_.trust();
        server_.set_handler([](const auto&) { return canned_response::with(200, "application/json", "{\"ok\":true}"); });
    }

    orvi::connection::common::client::request message() const
    {
        orvi::connection::common::client::request get{http::verb::get, "/api/v2/agents", 11};
        get.set(http::field::authorization, "Bearer " + token);
        get.set(http::field::host, "localhost");
        return get;
    }

    // Runs one request to completion on this thread.
    request_outcome exchange(const std::string& host, std::uint16_t port,
                             std::chrono::milliseconds tunnel_timeout = std::chrono::seconds(30))
    {
        request_outcome outcome;
        boost::asio::io_context context;
        auto request = std::make_shared<session>(context, tls_, outcome.on_response(), outcome.on_error());
        request->tunnel_timeout(tunnel_timeout);
        request->start(host, port, message());
        request.reset();
        context.run_for(std::chrono::seconds(30));
        return outcome;
    }

    void use_proxy(std::uint16_t port, const std::string& enabled = "true")
    {
        auto& configuration = settings::instance();
        configuration.set(settings::proxy_enabled, enabled);
        configuration.set(settings::proxy_host, "127.0.0.1");
        configuration.set(settings::proxy_port, std::to_string(port));
    }

    void use_basic(const std::string& user, const std::string& password, const std::string& method = "basic",
                   const std::string& type = "http")
    {
        auto& configuration = settings::instance();
        configuration.set(settings::proxy_type, type);
        configuration.set(settings::proxy_authentication_method, method);
        configuration.set(settings::proxy_authentication_username, user);
        configuration.set(settings::proxy_authentication_password, password);
    }

    std::vector<std::string> lines(severity level) const
    {
        std::vector<std::string> found;
        for (const auto& record : log_.records()) {
            if (record.severity == level) {
                found.push_back(record.message);
            }
        }
        return found;
    }

    std::size_t count(const std::string& message) const
    {
        const auto all = log_.messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

    // Nothing secret reached a log line.
    void expect_no_secret(const std::vector<std::string>& secrets) const
    {
        for (const auto& secret : secrets) {
            EXPECT_FALSE(log_.contains_text(secret)) << secret;
        }
    }

    // The handshake step failed with its three lines and on_error.
    void expect_handshake_failure(const request_outcome& outcome) const
    {
        ASSERT_EQ(outcome.calls(), 1);
        ASSERT_TRUE(outcome.error());
        const auto errors = lines(severity::error);
        ASSERT_EQ(errors.size(), 3u) << ::testing::PrintToString(errors);
        EXPECT_EQ(errors[0], "[client_https_session] handshake: [" + std::string(outcome.error()->category().name()) +
                                 "] " + outcome.error()->message());
        // Each on one line: control characters escaped.
        EXPECT_EQ(errors[1], "[client_https_session] GET /api/v2/agents HTTP/1.1\\r\\nAuthorization: ********\\r\\n"
                             "Host: localhost\\r\\n\\r\\n");
        EXPECT_EQ(errors[2], "[client_https_session] HTTP/1.1 200 OK\\r\\n\\r\\n");
    }

    orvi::test::test_ca ca_{orvi::test::test_ca::options{true, true}};
    https_test_server server_{ca_.server()};
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    orvi::test::log_capture log_;
};

class https_session_direct : public https_session_test, public ::testing::WithParamInterface<std::string> {};

TEST_P(https_session_direct, verifies_the_server_and_delivers_the_response)
{
    const auto outcome = exchange(GetParam(), server_.port());

    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.response()) << ::testing::PrintToString(log_.messages());
    EXPECT_EQ(outcome.response()->body(), "{\"ok\":true}");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].field("Authorization"), "Bearer " + token);
    if (GetParam() == "localhost") {
        EXPECT_EQ(server_.requests()[0].server_name, "localhost");
    }
    // Root and server certificate, each verified once.
    EXPECT_EQ(count("[ssl_verification] Verified: 1"), 2u);
    EXPECT_EQ(count("[ssl_verification] Verifying: /CN=localhost"), 1u);
    const auto messages = log_.messages();
    const auto https_end = std::find(messages.begin(), messages.end(), "[client_https_session] ~session");
    const auto http_end = std::find(messages.begin(), messages.end(), "[client_http_session] ~session");
    ASSERT_NE(https_end, messages.end());
    EXPECT_LT(https_end, http_end);
    EXPECT_TRUE(lines(severity::error).empty());
    expect_no_secret({token});
}

INSTANTIATE_TEST_SUITE_P(hosts, https_session_direct, ::testing::Values("localhost", "127.0.0.1"),
                         [](const auto& info) { return info.param == "localhost" ? "name" : "address"; });

class https_session_rejected : public https_session_test, public ::testing::WithParamInterface<bool> {};

// A certificate for another name, or one from a root nobody trusts.
TEST_P(https_session_rejected, unverified_server_fails_the_handshake)
{
    https_test_server other{GetParam() ? ca_.wrong_host() : ca_.untrusted()};
    const auto outcome = exchange("localhost", other.port());
    expect_handshake_failure(outcome);
    EXPECT_EQ(count("[ssl_verification] Verified: 0"), 1u);
    EXPECT_TRUE(other.requests().empty());
    expect_no_secret({token});
}

INSTANTIATE_TEST_SUITE_P(certificates, https_session_rejected, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "wrong_host" : "untrusted_root"; });

TEST_F(https_session_test, next_request_sees_a_changed_bundle)
{
    // Sessions share one TLS context, as an API client's do.
    ASSERT_TRUE(exchange("localhost", server_.port()).response());

    orvi::test::scoped_ssl_cert_file other_root(ca_.untrusted_ca_file());
    expect_handshake_failure(exchange("localhost", server_.port()));

    log_.clear();
    orvi::test::scoped_ssl_cert_file trusted_again(ca_.ca_file());
    EXPECT_TRUE(exchange("localhost", server_.port()).response());
}

TEST_F(https_session_test, close_without_close_notify_fails_the_shutdown)
{
    server_.set_handler([](const auto&) {
        auto answer = canned_response::with(200, "application/json", "{}");
        answer.fault = server_fault::close_without_close_notify;
        return answer;
    });
    const auto outcome = exchange("localhost", server_.port());
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    const auto errors = lines(severity::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "[client_https_session] shutdown: [" + std::string(outcome.error()->category().name()) + "] " +
                             outcome.error()->message());
}

struct proxy_case {
    const char* name;
    tinyproxy::options proxy;
    std::string method;
    std::string user;
    std::string password;
    std::string type;
    unsigned refused; // 0: the tunnel opens
};

void PrintTo(const proxy_case& param, std::ostream* out)
{
    *out << param.name;
}

class https_session_proxy : public https_session_test, public ::testing::WithParamInterface<proxy_case> {};

TEST_P(https_session_proxy, tunnel_through_the_proxy)
{
    const auto& param = GetParam();
    auto proxy_options = param.proxy;
    tinyproxy proxy(proxy_options);
    use_proxy(proxy.port());
    use_basic(param.user, param.password, param.method, param.type);

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = exchange("localhost", server_.port());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    const auto target = "localhost:" + std::to_string(server_.port());
    EXPECT_TRUE(log_.contains(severity::debug, "[client_https_session] [proxy] 127.0.0.1:" + std::to_string(proxy.port())));
    const bool authorized = param.type == "http" && param.method == "basic";
    EXPECT_TRUE(log_.contains(severity::trace, "[client_https_session] [proxy] request: \\nCONNECT " + target +
                                                   " HTTP/1.1\\r\\nHost: " + target + "\\r\\n" +
                                                   (authorized ? "Proxy-Authorization: ********\\r\\n" : "") + "\\r\\n"));
    expect_no_secret({token, param.password.empty() ? token : param.password,
                      orvi::auxiliary::base64_encode(param.user + ":" + param.password)});
    if (param.refused == 0) {
        ASSERT_TRUE(outcome.response()) << ::testing::PrintToString(log_.messages());
        EXPECT_EQ(server_.requests().size(), 1u);
        EXPECT_TRUE(log_.contains_text("[client_https_session] [proxy] response: \\nHTTP/1."));
        EXPECT_TRUE(lines(severity::error).empty());
    } else {
        expect_handshake_failure(outcome);
        EXPECT_EQ(*outcome.error(), orvi::connection::https::client::make_proxy_error(param.refused));
        EXPECT_TRUE(log_.contains_text(" " + std::to_string(param.refused) + " ")) << "answer header is traced";
        EXPECT_EQ(server_.connections(), 0u);
    }
}

tinyproxy::options with_auth()
{
    tinyproxy::options options;
    options.user = "proxyuser";
    options.password = "pr0xy-pass";
    return options;
}

tinyproxy::options only_port_1()
{
    tinyproxy::options options;
    options.connect_ports = {1};
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    cases, https_session_proxy,
    ::testing::Values(proxy_case{"open", {}, "none", "", "", "http", 0},
                      proxy_case{"basic", with_auth(), "basic", "proxyuser", "pr0xy-pass", "http", 0},
                      proxy_case{"wrong_password", with_auth(), "basic", "proxyuser", "nope-nope", "http", 401},
                      proxy_case{"no_credentials", with_auth(), "none", "proxyuser", "pr0xy-pass", "http", 407},
                      proxy_case{"method_case_matters", with_auth(), "Basic", "proxyuser", "pr0xy-pass", "http", 407},
                      proxy_case{"other_type_sends_none", with_auth(), "basic", "proxyuser", "pr0xy-pass", "socks5", 407},
                      proxy_case{"port_not_allowed", only_port_1(), "none", "", "", "http", 403}),
    [](const auto& info) { return std::string(info.param.name); });

class https_session_proxy_flag : public https_session_test, public ::testing::WithParamInterface<std::string> {};

// Only the exact text "true" turns the proxy on; here it would be unreachable.
TEST_P(https_session_proxy_flag, other_spellings_leave_the_proxy_off)
{
    https_test_server nothing{https_test_server::plain_http{}};
    const auto unused = nothing.port();
    nothing.stop();
    use_proxy(unused, GetParam());
    const auto outcome = exchange("localhost", server_.port());
    EXPECT_TRUE(outcome.response());
    EXPECT_FALSE(log_.contains_text("[proxy]"));
}

INSTANTIATE_TEST_SUITE_P(spellings, https_session_proxy_flag, ::testing::Values("True", "TRUE", "true ", "false", ""),
                         [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST_F(https_session_test, proxy_without_host_and_port_fails_to_resolve)
{
    settings::instance().set(settings::proxy_enabled, "true");
    const auto outcome = exchange("localhost", server_.port());
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    const auto errors = lines(severity::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[client_https_session] resolve: [", 0), 0u) << errors[0];
}

// A proxy that reads the tunnel request and never answers.
canned_response never_answer(const orvi::test::recorded_request&)
{
    canned_response answer;
    answer.fault = server_fault::never_answer;
    return answer;
}

TEST_F(https_session_test, silent_proxy_ends_the_request_after_the_tunnel_timeout)
{
    https_test_server silent{https_test_server::plain_http{}};
    silent.set_handler(never_answer);
    use_proxy(silent.port());
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = exchange("localhost", server_.port(), std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(20)) << "well before the exchange's 30 s";
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_EQ(*outcome.error(), boost::asio::error::timed_out);
    EXPECT_EQ(lines(severity::error),
              std::vector<std::string>{"[client_https_session] [proxy] tunnel: [system] " + outcome.error()->message()});
    ASSERT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(silent.requests()[0].method, "CONNECT");
}

} // namespace

namespace {

struct tunnel_request_case {
    const char* name;
    std::string method;
    std::string type;
    std::string user;
    std::string password;
    std::string authorization; // empty: no Proxy-Authorization field
};

void PrintTo(const tunnel_request_case& param, std::ostream* out)
{
    *out << param.name;
}

class https_session_tunnel_request : public https_session_test,
                                     public ::testing::WithParamInterface<tunnel_request_case> {};

// The CONNECT request exactly as the proxy receives it; its refusal ends the request at once.
TEST_P(https_session_tunnel_request, connect_request_on_the_wire)
{
    const auto& param = GetParam();
    https_test_server proxy{https_test_server::plain_http{}};
    proxy.set_handler([](const auto&) {
        auto answer = canned_response::with(407, "text/html", "<html>authenticate first</html>");
        answer.fields.emplace_back("Proxy-Authenticate", "Basic realm=\"test\"");
        return answer;
    });
    use_proxy(proxy.port());
    use_basic(param.user, param.password, param.method, param.type);

    const auto outcome = exchange("localhost", server_.port());

    const auto target = "localhost:" + std::to_string(server_.port());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].raw(),
              "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                  (param.authorization.empty() ? "" : "Proxy-Authorization: " + param.authorization + "\r\n") + "\r\n");
    expect_handshake_failure(outcome);
    EXPECT_EQ(*outcome.error(), orvi::connection::https::client::make_proxy_error(407));
    EXPECT_TRUE(log_.contains_text("[client_https_session] [proxy] response: \\nHTTP/1.1 407 "));
    if (!param.authorization.empty()) {
        expect_no_secret({param.authorization.substr(6)});
    }
    EXPECT_EQ(server_.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, https_session_tunnel_request,
    ::testing::Values(tunnel_request_case{"empty_credentials", "basic", "http", "", "", "Basic Og=="},
                      tunnel_request_case{"bytes_as_they_are", "basic", "http", "j\xc3\xbcrgen", "p\xc3\xa4ss:word",
                                          "Basic " + orvi::auxiliary::base64_encode("j\xc3\xbcrgen:p\xc3\xa4ss:word")},
                      tunnel_request_case{"no_authentication", "none", "http", "user", "secret", ""},
                      tunnel_request_case{"other_proxy_type", "basic", "socks5", "user", "secret", ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

struct bad_tunnel_case {
    const char* name;
    std::optional<std::string> raw; // the proxy's answer; none: it closes without one
    boost::system::error_code error;
    const char* step; // the error line's step
};

void PrintTo(const bad_tunnel_case& param, std::ostream* out)
{
    *out << param.name;
}

class https_session_bad_tunnel : public https_session_test, public ::testing::WithParamInterface<bad_tunnel_case> {};

// Every answer of a proxy that does not open the tunnel fails the request with
// an error that tests true, and nothing reaches the server.
TEST_P(https_session_bad_tunnel, fails_with_a_real_error)
{
    const auto& param = GetParam();
    https_test_server proxy{https_test_server::plain_http{}};
    proxy.set_handler([raw = param.raw](const auto&) {
        canned_response answer;
        if (raw) {
            answer.raw = *raw;
        } else {
            answer.fault = server_fault::drop;
        }
        return answer;
    });
    use_proxy(proxy.port());
    const auto outcome = exchange("localhost", server_.port());
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_TRUE(static_cast<bool>(*outcome.error()));
    EXPECT_EQ(*outcome.error(), param.error) << outcome.error()->message();
    const auto errors = lines(severity::error);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], std::string("[client_https_session] ") + param.step + outcome.error()->category().name() +
                             "] " + outcome.error()->message());
    for (const auto& message : log_.messages()) {
        EXPECT_EQ(message.find('\n', message.find("] ") + 2), std::string::npos) << "one line each: " << message;
    }
    EXPECT_EQ(server_.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, https_session_bad_tunnel,
    ::testing::Values(
        bad_tunnel_case{"status_000", std::string("HTTP/1.1 000 Nothing\r\n\r\n"),
                        boost::beast::http::error::bad_status, "handshake: ["},
        bad_tunnel_case{"closes_early", std::nullopt, boost::beast::http::error::end_of_stream, "[proxy] tunnel: ["},
        bad_tunnel_case{"closes_inside_the_header", std::string("HTTP/1.1 200 Connection established\r\nX-A: 1"),
                        boost::beast::http::error::partial_message, "[proxy] tunnel: ["},
        bad_tunnel_case{"oversized_header",
                        "HTTP/1.1 200 Connection established\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n",
                        boost::beast::http::error::header_limit, "[proxy] tunnel: ["},
        bad_tunnel_case{"forged_log_line_in_the_reason",
                        std::string("HTTP/1.1 403 No\r\nX: [2026-01-01 00:00:00] [0x1] [fatal     ] forged\r\n\r\n"),
                        orvi::connection::https::client::make_proxy_error(403), "handshake: ["}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(https_session_test, tunnel_timer_that_runs_out_right_after_the_write_still_bounds_the_read)
{
    // A timeout of zero runs out before the write's handler, when nothing is
    // left to cancel; the proxy never answers.
    https_test_server silent{https_test_server::plain_http{}};
    silent.set_handler(never_answer);
    use_proxy(silent.port());
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = exchange("localhost", server_.port(), std::chrono::milliseconds(0));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_EQ(*outcome.error(), boost::asio::error::timed_out);
}

// A session whose handshake step throws.
class throwing_session : public session {
public:
    using session::session;
    void on_handshake(boost::system::error_code) override { throw std::runtime_error("step\nbroke"); }
};

TEST_F(https_session_test, an_exception_in_a_step_ends_the_request_in_its_failure)
{
    request_outcome outcome;
    boost::asio::io_context context;
    auto request = std::make_shared<throwing_session>(context, tls_, outcome.on_response(), outcome.on_error());
    request->start("localhost", server_.port(), message());
    request.reset();
    context.run_for(std::chrono::seconds(30));
    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_EQ(*outcome.error(), boost::system::errc::io_error);
    EXPECT_TRUE(log_.contains(severity::error, "[client_https_session] step failed: step\\nbroke"));
}

} // namespace
