#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "shared/connection/https/server/answer_bytes.hpp"

namespace {

namespace http = boost::beast::http;
using answer = http::response<http::string_body>;

struct bytes_case {
    const char* name;
    answer message;
};

answer make(http::status status, unsigned version, bool keep_alive, std::vector<std::pair<std::string, std::string>> fields,
            std::string body)
{
    answer a{status, version};
    for (const auto& [name, value] : fields) {
        a.insert(name, value);
    }
    a.keep_alive(keep_alive);
    a.body() = std::move(body);
    a.content_length(a.body().size());
    return a;
}

std::vector<bytes_case> bytes_cases()
{
    std::vector<bytes_case> all{
        {"ok_1_1_keep_alive",
         make(http::status::ok, 11, true,
              {{"Server", "VPN Client/1.4.4"}, {"Content-Type", "application/json; charset=UTF-8"}}, "{\"a\":1}")},
        {"ok_1_1_close", make(http::status::ok, 11, false, {{"Content-Type", "text/plain"}}, "x")},
        {"ok_1_0_keep_alive", make(http::status::ok, 10, true, {}, "")},
        {"ok_1_0_close", make(http::status::ok, 10, false, {}, "body")},
        {"not_found_with_repeated_and_unknown_fields",
         make(http::status::not_found, 11, true, {{"X-A", "1"}, {"Vary", "Origin"}, {"X-A", "2"}}, "missing\n")},
        {"status_unknown_to_the_library", make(static_cast<http::status>(599), 11, true, {}, "")},
    };
    answer custom{http::status::forbidden, 11};
    custom.reason("Not Here");
    custom.body() = "no";
    custom.prepare_payload();
    all.push_back({"custom_reason", std::move(custom)});
    return all;
}

class answer_bytes_case : public ::testing::TestWithParam<bytes_case> {
};

// The bytes are those the library's own serializer writes for the same answer.
TEST_P(answer_bytes_case, match_the_library_serializer)
{
    const auto& message = GetParam().message;
    std::ostringstream expected;
    expected << message;
    std::string bytes = "left over from the last answer";
    orvi::connection::https::server::answer_bytes(message, bytes);
    EXPECT_EQ(bytes, expected.str());
}

INSTANTIATE_TEST_SUITE_P(table, answer_bytes_case, ::testing::ValuesIn(bytes_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
