#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/system/error_code.hpp>

#include "shared/connection/http/rest/discovery.hpp"
#include "vpn_client/connection/https/client/api/request_message.hpp"
#include "vpn_client/status/code.hpp"

namespace velmo::connection::https::client::api {

// True for status 200 exactly.
bool is_ok(const response_message& response);

// True when the Content-Type value holds the media type as a contiguous,
// case-sensitive substring (so parameters such as a charset pass).
bool has_media_type(const response_message& response, const std::string& media_type);

// "<prefix><status> <standard reason phrase>):\n<body>"; the phrase comes from
// the number, not from the response line.
std::string unexpected_response(const std::string& prefix, const response_message& response);

// The error code in its stream form, "<category>:<value>".
std::string transport_failure(const boost::system::error_code& error);

// The codes a request reports for each way its answer can fail.
struct failure_codes {
    velmo::status::code unexpected;   // status other than 200
    velmo::status::code wrong_type;   // 200 without the media type
    velmo::status::code invalid;      // JSON that cannot be read or interpreted
    velmo::status::code fields;       // any other failure to interpret the JSON object
};

// Status and content-type checks: the failure code, or nothing when both
// pass. An unexpected status is logged (error) under the tag with the prefix.
std::optional<velmo::status::code> check_response(const response_message& response, const char* tag,
                                                  const char* prefix, const std::string& media_type,
                                                  const failure_codes& codes);

// A discovery answer: the document read with the links key, or the failure
// code (x13 for the status, x14 for the content type or malformed JSON).
std::variant<orvi::connection::http::rest::discovery, velmo::status::code>
read_discovery(const response_message& response, const char* tag, const char* prefix, const std::string& links_key,
               const failure_codes& codes);

// The body read as JSON text; throws the reader's exception.
boost::property_tree::ptree read_json(const response_message& response);

// A JSON answer read into a record by parse(tree, error): the record, or the
// failure code (x31 when the error is equivalent to invalid argument or the
// text is not JSON, x32 for any other error).
template <typename Record, typename Parse>
std::variant<Record, velmo::status::code> read_record(const response_message& response, const char* tag,
                                                     const char* prefix, const failure_codes& codes, Parse parse)
{
    if (const auto failure = check_response(response, tag, prefix, "application/json", codes)) {
        return *failure;
    }
    boost::system::error_code error;
    Record record;
    try {
        record = parse(read_json(response), error);
    } catch (const std::exception&) {
        error = make_error_code(boost::system::errc::invalid_argument);
    }
    if (error) {
        return error == boost::system::errc::invalid_argument ? codes.invalid : codes.fields;
    }
    return record;
}

} // namespace velmo::connection::https::client::api
