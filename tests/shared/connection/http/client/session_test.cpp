#include "shared/connection/http/client/session.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/https_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/request_outcome.hpp"

namespace {

namespace http = boost::beast::http;
using orvi::connection::http::client::session;
using orvi::test::canned_response;
using orvi::test::https_test_server;
using orvi::test::log_capture;
using orvi::test::request_outcome;
using orvi::test::server_fault;
using severity = boost::log::trivial::severity_level;

orvi::connection::common::client::request get_request(const std::string& target)
{
    orvi::connection::common::client::request message{http::verb::get, target, 11};
    message.set(http::field::host, "127.0.0.1");
    message.set(http::field::accept, "application/json");
    return message;
}

// Runs one request through a plain session to completion.
void exchange(std::uint16_t port, const orvi::connection::common::client::request& message,
              const request_outcome& outcome)
{
    boost::asio::io_context context;
    std::make_shared<session>(context, outcome.on_response(), outcome.on_error())->start("127.0.0.1", port, message);
    context.run_for(std::chrono::seconds(20));
}

std::vector<orvi::test::log_record> errors(const log_capture& log)
{
    std::vector<orvi::test::log_record> lines;
    for (const auto& record : log.records()) {
        if (record.severity >= severity::error) {
            lines.push_back(record);
        }
    }
    return lines;
}

struct answer_case {
    const char* name;
    canned_response answer;
};

void PrintTo(const answer_case& param, std::ostream* out)
{
    *out << param.name;
}

class http_session_answer : public ::testing::TestWithParam<answer_case> {};

// Whatever its status, a complete answer goes to on_response, also when the
// server closes right after it.
TEST_P(http_session_answer, complete_answer_reaches_on_response)
{
    https_test_server server{https_test_server::plain_http{}};
    server.set_handler([answer = GetParam().answer](const auto&) { return answer; });
    log_capture log;
    request_outcome outcome;
    exchange(server.port(), get_request("/api/agents?id=7"), outcome);

    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.response());
    EXPECT_EQ(outcome.response()->result_int(), GetParam().answer.status);
    EXPECT_EQ(outcome.response()->body(), GetParam().answer.body);
    EXPECT_TRUE(errors(log).empty());
    // The request goes out as given: nothing added.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto sent = server.requests()[0];
    EXPECT_EQ(sent.raw(), "GET /api/agents?id=7 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n");
    EXPECT_TRUE(log.contains(severity::trace, "[client_http_session] ~session"));
}

INSTANTIATE_TEST_SUITE_P(
    cases, http_session_answer,
    ::testing::Values(answer_case{"ok", canned_response::with(200, "application/json", "{\"a\":1}")},
                      answer_case{"not_found", canned_response::with(404, "text/plain", "missing")},
                      answer_case{"server_error", canned_response::with(500, "text/plain", "")},
                      answer_case{"closed_at_once", [] {
                                      auto answer = canned_response::with(200, "text/plain", "bye");
                                      answer.fault = server_fault::close_without_close_notify;
                                      return answer;
                                  }()}),
    [](const auto& info) { return std::string(info.param.name); });

struct failure_case {
    const char* name;
    canned_response answer;
    std::string line;
};

void PrintTo(const failure_case& param, std::ostream* out)
{
    *out << param.name;
}

class http_session_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(http_session_failure, failed_step_logs_once_and_calls_on_error)
{
    https_test_server server{https_test_server::plain_http{}};
    server.set_handler([answer = GetParam().answer](const auto&) { return answer; });
    log_capture log;
    request_outcome outcome;
    exchange(server.port(), get_request("/"), outcome);

    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error()) << ::testing::PrintToString(log.messages());
    const auto lines = errors(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, GetParam().line + outcome.error()->message());
}

INSTANTIATE_TEST_SUITE_P(
    cases, http_session_failure,
    ::testing::Values(failure_case{"body_over_limit", canned_response::with(200, "text/plain", std::string(8388609, 'b')),
                                   "[client_http_session] read: [beast.http] "},
                      failure_case{"chunked_body_over_limit", [] {
                                       canned_response answer;
                                       std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
                                       const std::string chunk(1048576, 'c');
                                       for (int i = 0; i < 9; ++i) {
                                           raw += "100000\r\n" + chunk + "\r\n";
                                       }
                                       answer.raw = raw + "0\r\n\r\n";
                                       return answer;
                                   }(),
                                   "[client_http_session] read: [beast.http] "},
                      failure_case{"header_over_8_KiB", [] {
                                       canned_response answer;
                                       answer.raw = "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(8192, 'h') +
                                                    "\r\nContent-Length: 0\r\n\r\n";
                                       return answer;
                                   }(),
                                   "[client_http_session] read: [beast.http] "},
                      failure_case{"dropped", [] {
                                       canned_response answer;
                                       answer.fault = server_fault::drop;
                                       return answer;
                                   }(),
                                   "[client_http_session] read: [beast.http] "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(http_session, refused_connection_fails_the_connect_step)
{
    std::uint16_t port = 0;
    {
        https_test_server server{https_test_server::plain_http{}};
        port = server.port();
    }
    log_capture log;
    request_outcome outcome;
    exchange(port, get_request("/"), outcome);

    ASSERT_EQ(outcome.calls(), 1);
    ASSERT_TRUE(outcome.error());
    EXPECT_EQ(*outcome.error(), boost::asio::error::connection_refused);
    const auto lines = errors(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[client_http_session] connect: [system] " + outcome.error()->message());
}

} // namespace
