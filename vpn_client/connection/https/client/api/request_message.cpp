/*
 * Builds an outgoing cloud API request in steps. authorized_request creates it with the
 * credentials, add_api_fields adds the content and version fields, values_fit screens caller
 * values before they are placed, and set_json_body fills the body. The field names come from an
 * api_fields value, so the same functions work with whichever names it holds.
 */
#include "vpn_client/connection/https/client/api/request_message.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/log/trivial.hpp>

#include "shared/auxiliary/ptree_text.hpp"

namespace velmo::connection::https::client::api {

namespace http = boost::beast::http;

request_message authorized_request(http::verb method, const api_fields& names, const std::string& token,
                                   const std::string& company)
{
    request_message message;
    message.method(method);
    // 11 is Beast's encoding of HTTP/1.1.
    message.version(11);
    message.set(http::field::authorization, "Bearer " + token);
    message.set(names.company, company);
    return message;
}

void add_api_fields(request_message& message, const api_fields& names, const std::string& version,
                    const std::string& application)
{
    message.set(http::field::accept, "application/json");
    message.set(http::field::accept_charset, "utf-8");
    message.set(http::field::content_type, "application/json; charset=utf-8");
    message.set(names.version, version);
    message.set(names.application, application);
}

bool values_fit(const char* tag, const char* step, std::initializer_list<request_value> values)
{
    // Values are checked in the order given, so the log names the first offender. An empty list
    // returns true.
    for (const auto& [name, value, in_target] : values) {
        for (unsigned char c : value) {
            // Bytes are read as unsigned, so bytes 0x80 and above (as in UTF-8 text) pass instead
            // of counting as negative control codes.
            const bool control = c < 0x20 || c == 0x7f;
            if (control || (in_target && c == ' ')) {
                BOOST_LOG_TRIVIAL(error) << tag << step << ": refused " << name << ": contains "
                                         << (control ? "a control character" : "a blank");
                return false;
            }
        }
    }
    return true;
}

void set_json_body(request_message& message, const boost::property_tree::ptree& tree)
{
    message.body() = orvi::auxiliary::ptree_to_json(tree, false);
    // The length is taken after the body is assigned, so it matches the bytes actually held.
    message.set(http::field::content_length, std::to_string(message.body().size()));
}

} // namespace velmo::connection::https::client::api
