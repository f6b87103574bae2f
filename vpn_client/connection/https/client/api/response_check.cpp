/*
 * Turns an HTTP answer from the cloud API into either a usable result or one of the caller's
 * failure codes. check_response gates every reader: it logs and maps a non-200 status, then maps a
 * missing media type. read_discovery and read_record parse the body only after both checks pass.
 * The text helpers format status lines and transport errors for those logs.
 */
#include "vpn_client/connection/https/client/api/response_check.hpp"

#include <sstream>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/log/trivial.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"

namespace velmo::connection::https::client::api {

namespace http = boost::beast::http;

bool is_ok(const response_message& response)
{
    return response.result_int() == 200;
}

bool has_media_type(const response_message& response, const std::string& media_type)
{
    // A missing Content-Type counts as the wrong type, not as a match.
    const auto it = response.find(http::field::content_type);
    if (it == response.end()) {
        return false;
    }
    const auto value = it->value();
    return value.size() >= media_type.size() && value.find(media_type) != decltype(value)::npos;
}

std::string unexpected_response(const std::string& prefix, const response_message& response)
{
    // Example: a 404 answer with prefix P gives "P404 Not Found):" followed by the escaped body.
    const auto status = response.result_int();
    std::ostringstream text;
    // The body is the server's: escaped, line feed included, so that it stays on this line.
    text << prefix << status << ' ' << http::obsolete_reason(static_cast<http::status>(status)) << "):"
         << orvi::logging::escaped("\n" + response.body());
    return text.str();
}

std::string transport_failure(const boost::system::error_code& error)
{
    std::ostringstream text;
    // Streaming an error_code writes its category name, a colon and its number.
    text << error;
    return text.str();
}

std::optional<velmo::status::code> check_response(const response_message& response, const char* tag,
                                                  const char* prefix, const std::string& media_type,
                                                  const failure_codes& codes)
{
    // Status is checked before content type, so a 500 with a JSON body still reports unexpected.
    // Only the status failure is logged here.
    if (!is_ok(response)) {
        BOOST_LOG_TRIVIAL(error) << tag << unexpected_response(prefix, response);
        return codes.unexpected;
    }
    if (!has_media_type(response, media_type)) {
        return codes.wrong_type;
    }
    return std::nullopt;
}

std::variant<orvi::connection::http::rest::discovery, velmo::status::code>
read_discovery(const response_message& response, const char* tag, const char* prefix, const std::string& links_key,
               const failure_codes& codes)
{
    // The discovery body must be JSON; any other type returns wrong_type before parsing starts.
    if (const auto failure = check_response(response, tag, prefix, "application/json", codes)) {
        return *failure;
    }
    try {
        return orvi::connection::http::rest::discovery::from_json(response.body(), links_key);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << "discovery: " << orvi::logging::escaped(e.what());
        return codes.wrong_type;
    }
}

boost::property_tree::ptree read_json(const response_message& response)
{
    // This throws on text that is not JSON, and read_record maps that to invalid argument.
    return orvi::auxiliary::ptree_from_json(response.body());
}

} // namespace velmo::connection::https::client::api
