/*
 * Runs the API session over a real TLS connection to a local test server whose certificate comes
 * from a trusted test CA. It checks how the end of the connection after a full response is
 * treated, and separately tests is_truncation on a table of error codes. In the parameterised test
 * the server answers with a fixed JSON body and then ends the connection in one of three ways.
 * request_outcome collects whatever callback the client makes.
 */
#include "vpn_client/connection/https/client/api/session.hpp"

#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "shared/connection/https/client/client.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/request_outcome.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace http = boost::beast::http;
using api_client = orvi::connection::https::client::client<velmo::connection::https::client::api::session>;
using orvi::test::canned_response;
using orvi::test::https_test_server;
using orvi::test::request_outcome;
using orvi::test::server_fault;
using severity = boost::log::trivial::severity_level;

// name labels the test, fault tells the server how to end the connection, and delivered says
// whether the response must reach the caller.
struct ending_case {
    const char* name;
    server_fault fault;
    bool delivered;
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const ending_case& param, std::ostream* out)
{
    *out << param.name;
}

class api_session_ending : public orvi::test::program_data_test, public ::testing::WithParamInterface<ending_case> {};

// The end of the TLS connection after a complete response: close_notify or a
// plain close both deliver the response; a reset does not.
TEST_P(api_session_ending, connection_end_after_the_response)
{
    orvi::test::test_ca ca;
    ca.trust();
    https_test_server server{ca.server()};
    // Every request gets the same 200 JSON answer, with the row's fault applied to how the server
    // then ends the connection.
    server.set_handler([](const auto&) {
        auto answer = canned_response::with(200, "application/json", "{\"id\":1}");
        answer.fault = GetParam().fault;
        return answer;
    });
    orvi::test::log_capture log;
    api_client client("VPN Client", "1.4.4");
    // GET / with version 11, which Beast reads as HTTP/1.1.
    orvi::connection::common::client::request message{http::verb::get, "/", 11};
    request_outcome outcome;
    client.request("localhost", server.port(), message, outcome.on_response(), outcome.on_error());
    ASSERT_TRUE(outcome.wait());
    client.stop();

    // Exactly one callback: the client reports either a response or an error, not both.
    EXPECT_EQ(outcome.calls(), 1);
    if (GetParam().delivered) {
        ASSERT_TRUE(outcome.response()) << ::testing::PrintToString(log.messages());
        EXPECT_EQ(outcome.response()->body(), "{\"id\":1}");
        // A delivered response must leave nothing logged at error severity or above, so a close
        // without close_notify is not reported as an error.
        for (const auto& record : log.records()) {
            EXPECT_LT(record.severity, severity::error) << record.message;
        }
    } else {
        ASSERT_TRUE(outcome.error());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, api_session_ending,
                         ::testing::Values(ending_case{"close_notify", server_fault::none, true},
                                           ending_case{"without_close_notify", server_fault::close_without_close_notify,
                                                       true},
                                           ending_case{"reset_before_answer", server_fault::reset, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

TEST(api_session_truncation, only_an_end_of_stream_counts)
{
    const auto& ssl = boost::asio::error::get_ssl_category();
    // Packs a library and a reason, with function zero, into one OpenSSL error value as carried by
    // the SSL category.
    const auto packed = [](int library, int reason) { return static_cast<int>(ERR_PACK(library, 0, reason)); };
    struct truncation_case {
        const char* name;
        boost::system::error_code error;
        bool truncated;
    };
    // Only plain end of file, stream_truncated, and the SSL-category value packing the SSL library
    // with the unexpected-EOF reason count as truncation. The same reason under another library or
    // with no library, another SSL reason, the same number in the system category, and a reset do
    // not.
    const std::vector<truncation_case> cases = {
        {"end of file", boost::asio::error::eof, true},
        {"stream truncated", boost::asio::ssl::error::stream_truncated, true},
        {"unexpected eof of the SSL library", {packed(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING), ssl}, true},
        {"same reason of another library", {packed(ERR_LIB_EVP, SSL_R_UNEXPECTED_EOF_WHILE_READING), ssl}, false},
        {"same reason without a library", {SSL_R_UNEXPECTED_EOF_WHILE_READING, ssl}, false},
        {"another reason of the SSL library", {packed(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED), ssl}, false},
        {"same number elsewhere",
         {packed(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING), boost::system::system_category()}, false},
        {"connection reset", boost::asio::error::connection_reset, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velmo::connection::https::client::api::is_truncation(c.error), c.truncated);
    }
}

} // namespace
