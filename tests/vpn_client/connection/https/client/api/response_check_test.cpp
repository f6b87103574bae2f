/*
 * Checks the helpers that vet a cloud API response before it is used: has_media_type on the
 * Content-Type field, check_response on status and media type, and read_record and read_discovery
 * on the JSON body. Each table row builds a response with answer and compares the outcome, either
 * a parsed value or one of four failure codes, with what the row expects. Log output is captured
 * to check the exact line written for an unexpected status.
 */
#include "vpn_client/connection/https/client/api/response_check.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using namespace velmo::connection::https::client::api;
using velmo::status::code;

// Failure codes handed to every helper. The expectations below show which one each kind of failure
// returns: a wrong status, a wrong media type or a discovery answer that is too deep, an
// unreadable body or an invalid_argument from the parser, and a parser error of any other kind.
const failure_codes codes{code::agent_information_unexpected_response, code::agent_information_no_json_object,
                          code::agent_information_invalid_json_object, code::agent_information_unexpected_fields};

// A null content_type leaves the Content-Type field out entirely, which is a different case from
// an empty value.
response_message answer(unsigned status, const char* content_type, std::string body)
{
    response_message response;
    response.result(status);
    if (content_type) {
        response.set("Content-Type", content_type);
    }
    response.body() = std::move(body);
    return response;
}

// Minimal result type for read_record. The callback returns value 7, so a success row can check
// that the record passed through unchanged.
struct record {
    int value = 0;
};

TEST(response_check, the_media_type_is_a_case_sensitive_contiguous_substring)
{
    // The required text must appear with the same case and no inner spaces, anywhere in the field.
    // A parameter suffix or surrounding text still passes. A prefix of it, an upper-case spelling,
    // an empty value or a missing field do not.
    const std::vector<std::pair<const char*, bool>> rows = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"text/x-application/json-ish", true},
        {"APPLICATION/JSON", false},
        {"application/jso", false},
        {"application/ json", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& [value, passes] : rows) {
        SCOPED_TRACE(value ? value : "(no field)");
        EXPECT_EQ(has_media_type(answer(200, value, ""), "application/json"), passes);
    }
}

TEST(response_check, parse_errors_map_to_x31_or_x32_by_condition)
{
    // parse_error is what the callback reports. An empty expected means read_record must return
    // the callback's record.
    struct row {
        const char* name;
        std::string body;
        boost::system::error_code parse_error;
        std::optional<code> expected;
    };
    // Both the generic invalid_argument and the socket-layer one map to invalid_json_object, and
    // any other callback error maps to unexpected_fields. Bodies that fail to read while the
    // callback reports no error also give invalid_json_object; forty nested arrays are already too
    // deep.
    const std::vector<row> rows = {
        {"parsed", "{\"a\":\"1\"}", {}, std::nullopt},
        {"generic invalid argument", "{}", make_error_code(boost::system::errc::invalid_argument),
         code::agent_information_invalid_json_object},
        {"socket layer invalid argument", "{}", boost::asio::error::invalid_argument,
         code::agent_information_invalid_json_object},
        {"another code", "{}", boost::asio::error::address_family_not_supported,
         code::agent_information_unexpected_fields},
        {"not JSON", "{", {}, code::agent_information_invalid_json_object},
        {"nested too deep", std::string(40, '[') + std::string(40, ']'), {},
         code::agent_information_invalid_json_object},
        {"unclosed deep arrays", std::string(70000, '['), {}, code::agent_information_invalid_json_object},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The two strings only shape log text. The callback copies the row's error into e and
        // still returns a record, so the error alone decides the outcome.
        const auto outcome = read_record<record>(answer(200, "application/json", r.body), "[t] ", "p (", codes,
                                                 [&](const boost::property_tree::ptree&, boost::system::error_code& e) {
                                                     e = r.parse_error;
                                                     return record{7};
                                                 });
        if (r.expected) {
            ASSERT_TRUE(std::holds_alternative<code>(outcome));
            EXPECT_EQ(std::get<code>(outcome), *r.expected);
        } else {
            ASSERT_TRUE(std::holds_alternative<record>(outcome));
            EXPECT_EQ(std::get<record>(outcome).value, 7);
        }
    }
}

// A discovery answer nested too deep fails like malformed JSON.
TEST(response_check, deep_discovery_answer_is_the_wrong_type)
{
    // Seventy thousand open braces give no_json_object here, whereas read_record gives
    // invalid_json_object for overly deep input.
    const auto outcome = read_discovery(answer(200, "application/json", std::string(70000, '{')), "[t] ", "p (",
                                        "links", codes);
    ASSERT_TRUE(std::holds_alternative<code>(outcome));
    EXPECT_EQ(std::get<code>(outcome), code::agent_information_no_json_object);
}

TEST(response_check, an_unexpected_status_is_logged_with_the_standard_phrase_and_body)
{
    orvi::test::log_capture logs;
    // The custom reason shows that the log uses the standard phrase for the status code instead.
    auto response = answer(404, "application/json", "line one\nline two");
    response.reason("Nothing Here");
    EXPECT_EQ(check_response(response, "[tag] ", "unexpected X response (", "application/json", codes),
              code::agent_information_unexpected_response);
    // A 200 with the wrong media type fails with no_json_object and, going by the check below,
    // adds no log line.
    EXPECT_EQ(check_response(answer(200, "text/plain", "x"), "[tag] ", "unexpected X response (", "application/json",
                             codes),
              code::agent_information_no_json_object);
    // Exactly one line: tag, prefix, status and standard phrase, then the body with each newline
    // written as a backslash and n, so the body stays on that line.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"[tag] unexpected X response (404 Not Found):\\nline one\\nline two"}));
}

} // namespace
