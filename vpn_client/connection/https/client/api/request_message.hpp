#pragma once

#include <initializer_list>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/property_tree/ptree.hpp>

namespace velmo::connection::https::client::api {

using request_message = boost::beast::http::request<boost::beast::http::string_body>;
using response_message = boost::beast::http::response<boost::beast::http::string_body>;

// The names under which a generation of the cloud API expects its version,
// application and company fields.
struct api_fields {
    const char* version;
    const char* application;
    const char* company;
};

// An HTTP/1.1 message with the method and, in this order, Authorization
// "Bearer <token>" and the company field.
request_message authorized_request(boost::beast::http::verb method, const api_fields& names,
                                   const std::string& token, const std::string& company);

// Appends, in this order, Accept, Accept-Charset, Content-Type and the
// version and application fields.
void add_api_fields(request_message& message, const api_fields& names, const std::string& version,
                    const std::string& application);

// A value from the caller that goes into a header field, or with in_target
// into the request target.
struct request_value {
    const char* name;
    const std::string& value;
    bool in_target;
};

// True when no value would become request syntax: none holds a control
// character, none for the target a blank. Otherwise logs at error, under the
// tag, the step and the name of the first value that does (never the value)
// and returns false.
bool values_fit(const char* tag, const char* step, std::initializer_list<request_value> values);

// The compact JSON text of the tree (with its final line feed) as the body,
// and its byte count as Content-Length.
void set_json_body(request_message& message, const boost::property_tree::ptree& tree);

} // namespace velmo::connection::https::client::api
