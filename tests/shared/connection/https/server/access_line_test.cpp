#include "shared/connection/https/server/access_line.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

namespace http = boost::beast::http;
using orvi::connection::https::server::access_line;
using orvi::connection::https::server::access_request;
using orvi::connection::https::server::access_response;

struct line_case {
    const char* name;
    access_request request;
    access_response response;
    std::string expected;
};

void PrintTo(const line_case& c, std::ostream* os)
{
    *os << c.name;
}

access_request request(const std::string& method, const std::string& target, unsigned version,
                       std::vector<std::pair<http::field, std::string>> fields)
{
    access_request r;
    r.method_string(method);
    r.target(target);
    r.version(version);
    for (const auto& [name, value] : fields) {
        r.set(name, value);
    }
    return r;
}

access_response response(http::status status, unsigned version, std::string body)
{
    access_response r{status, version};
    r.body() = std::move(body);
    return r;
}

std::vector<line_case> cases()
{
    // The library trims blanks at the ends of a field's value.
    const std::string user_agent = "a" + std::string(100, '\t') + "b";
    std::string escaped_tabs = "a";
    for (int i = 0; i < 63; ++i) {
        escaped_tabs += "\\x09";
    }
    return {
        {"get_1_1_with_every_field",
         request("GET", "/status", 11,
                 {{http::field::content_type, "text/plain"},
                  {http::field::accept, "application/json"},
                  {http::field::user_agent, "curl/7.88.1"}}),
         response(http::status::ok, 11, std::string(37, 'x')),
         R"([server_https_session] "GET /status HTTP/1.1" 'text/plain' 'application/json' 200 OK 37 "curl/7.88.1")"},
        {"post_1_0_without_fields", request("POST", "/connect", 10, {}),
         response(http::status::not_acceptable, 10, ""),
         R"([server_https_session] "POST /connect HTTP/1.0" '' '' 406 Not Acceptable 0 "")"},
        {"unknown_method", request("BREW", "/pot", 11, {}), response(http::status::not_found, 11, "missing\n"),
         R"([server_https_session] "<unknown> /pot HTTP/1.1" '' '' 404 Not Found 8 "")"},
        {"control_bytes_escaped",
         request("GET", "/a\x1b[2Jb", 11,
                 {{http::field::content_type, "x\r\n[fatal] forged"},
                  {http::field::accept, "\x7f\xc2\x85"},
                  {http::field::user_agent, "a\"b\tc"}}),
         response(http::status::bad_request, 11, "Bad Request\n"),
         "[server_https_session] \"GET /a\\x1b[2Jb HTTP/1.1\" 'x\\r\\n[fatal] forged' '\\x7f\\xc2\\x85' 400 Bad "
         "Request 12 \"a\"b\\x09c\""},
        {"long_values_cut_at_the_quoting_bound",
         request("GET", "/" + std::string(300, 'a'), 11, {{http::field::user_agent, user_agent}}),
         response(http::status::ok, 11, "{}"),
         "[server_https_session] \"GET /" + std::string(255, 'a') + "... <301 bytes> HTTP/1.1\" '' '' 200 OK 2 \"" +
             escaped_tabs + "... <102 bytes>\""},
        {"status_unknown_to_the_library", request("GET", "/", 11, {}),
         response(static_cast<http::status>(299), 11, ""),
         R"([server_https_session] "GET / HTTP/1.1" '' '' 299 <unknown-status> 0 "")"},
    };
}

class access_line_case : public ::testing::TestWithParam<line_case> {
};

TEST_P(access_line_case, has_the_bytes_of_the_log)
{
    const auto& c = GetParam();
    EXPECT_EQ(access_line(c.request, c.response), c.expected);
    // The thread's buffer is reused: a second line does not keep the first.
    EXPECT_EQ(access_line(c.request, c.response), c.expected);
}

INSTANTIATE_TEST_SUITE_P(table, access_line_case, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The line goes out at debug level, and a flood of one status is counted.
TEST(log_access, writes_debug_lines_and_counts_a_flood)
{
    orvi::test::log_capture log;
    const auto get = request("GET", "/flood-test", 11, {});
    const auto teapot = response(static_cast<http::status>(418), 11, "");
    for (int i = 0; i < 100; ++i) {
        orvi::connection::https::server::log_access(get, teapot);
    }
    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    ASSERT_LT(records.size(), 100u);
    for (const auto& r : records) {
        EXPECT_EQ(r.severity, boost::log::trivial::debug);
        EXPECT_EQ(r.message, access_line(get, teapot));
    }
}

} // namespace
