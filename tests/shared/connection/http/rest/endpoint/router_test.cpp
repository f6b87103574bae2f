#include "shared/connection/http/rest/endpoint/handler.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_exchange.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace beast_http = boost::beast::http;
using namespace orvi::connection::http::rest::endpoint;
using orvi::test::header_list;

// Each endpoint answers with its own name and the Content-Type it saw.
std::function<void(const request&, response&)> answer(const std::string& name)
{
    return [name](const request& req, response& res) {
        res.set("X-Endpoint", name);
        res.body() = name + " " + std::string(req[beast_http::field::content_type]);
    };
}

api_description table()
{
    const std::vector<std::string> text{"text/plain"};
    const std::vector<std::string> json{"application/json"};
    api_description d{"Test API", "2.0", "localhost", {}, {}};
    d.routes = {
        {"/a",
         {{beast_http::verb::options, "A", "", "", text, {"*/*", ""}, answer("options-a")},
          {beast_http::verb::get, "A", "", "", text, json, answer("get-a")}}},
        {"/b", {{beast_http::verb::post, "B", "", "", json, json, answer("post-b")}}},
        // A second route of the same path joins the first.
        {"/a", {{beast_http::verb::put, "A2", "", "", text, {"text/plain"}, answer("put-a")}}},
        {"/dup",
         {{beast_http::verb::get, "D1", "", "", text, {"application/json"}, answer("d1")},
          {beast_http::verb::get, "D2", "", "", text, {"application/json", "text/html"}, answer("d2")}}},
        {"/throws",
         {{beast_http::verb::get, "T", "", "", text, json,
           [](const request&, response& res) {
               res.set(beast_http::field::access_control_allow_origin, "*");
               res.body() = "partial";
               throw std::runtime_error("broken\nline");
           }}}},
    };
    return d;
}

// Serves "/static" itself; "/static-throws" fails in the hook.
class router : public handler {
public:
    router()
        : handler(table())
    {
    }

    bool is_static_file_request(const request& req) const override
    {
        return req.target() == "/static" || req.target() == "/static-throws";
    }

    void serve_static_file(const request& req, response& res) const override
    {
        if (req.target() == "/static-throws") {
            throw 42;
        }
        res.set(beast_http::field::content_type, "text/css");
        res.body() = "static";
    }
};

struct exchange {
    const char* name;
    std::string method;
    std::string target;
    header_list headers;
    unsigned status;
    header_list answer_headers;
    std::string body;
};

const header_list json_accept{{"Accept", "application/json"}};
const std::pair<std::string, std::string> server{"Server", "Test API/2.0"};
const std::pair<std::string, std::string> plain{"Content-Type", "text/plain"};

header_list endpoint_headers(const std::string& name)
{
    return {server, {"X-Endpoint", name}};
}

const std::vector<exchange> exchanges = {
    {"endpoint sees text/plain when no Content-Type", "GET", "/a", json_accept, 200, endpoint_headers("get-a"),
     "get-a text/plain"},
    {"empty Content-Type becomes text/plain", "GET", "/a", {{"Accept", "application/json"}, {"Content-Type", ""}},
     200, endpoint_headers("get-a"), "get-a text/plain"},
    {"query string is not part of the path", "GET", "/a?x=1&y=/b", json_accept, 200, endpoint_headers("get-a"),
     "get-a text/plain"},
    {"trailing slash", "GET", "/a/", json_accept, 404, {server, plain}, "Target '/a/' not found\n"},
    {"path case", "GET", "/A", json_accept, 404, {server, plain}, "Target '/A' not found\n"},
    {"encoded path is not decoded", "GET", "/%61?q=1", json_accept, 404, {server, plain}, "Target '/%61' not found\n"},
    {"unknown path wins over everything", "FOO", "/nowhere", {{"Content-Type", "x/y"}}, 404, {server, plain},
     "Target '/nowhere' not found\n"},
    {"known method without endpoint", "HEAD", "/a", json_accept, 405, {server, plain}, "Method 'HEAD' not allowed\n"},
    {"unknown method keeps its text", "FOO", "/a", json_accept, 405, {server, plain}, "Method 'FOO' not allowed\n"},
    {"method before Accept", "DELETE", "/b", {{"Accept", "text/html"}}, 405, {server, plain},
     "Method 'DELETE' not allowed\n"},
    {"endpoints of a second route of the path count", "PUT", "/a", {{"Accept", "text/plain"}}, 200,
     endpoint_headers("put-a"), "put-a text/plain"},
    {"no Accept", "GET", "/a", {}, 406, {server, plain}, "Accept '' not acceptable\n"},
    {"Accept before Content-Type", "POST", "/b", {{"Accept", "text/html"}, {"Content-Type", "text/html"}}, 406,
     {server, plain}, "Accept 'text/html' not acceptable\n"},
    {"first Accept field counts", "GET", "/a", {{"Accept", "text/html"}, {"Accept", "application/json"}}, 406,
     {server, plain}, "Accept 'text/html' not acceptable\n"},
    {"quality values are not parsed", "GET", "/a", {{"Accept", "application/json;q=0"}}, 200,
     endpoint_headers("get-a"), "get-a text/plain"},
    {"*/* anywhere in Accept", "GET", "/a", {{"Accept", "text/html, */*;q=0.1"}}, 200, endpoint_headers("get-a"),
     "get-a text/plain"},
    {"Accept is case-sensitive", "GET", "/a", {{"Accept", "Application/JSON"}}, 406, {server, plain},
     "Accept 'Application/JSON' not acceptable\n"},
    {"empty produces entry takes an absent Accept", "OPTIONS", "/a", {}, 200, endpoint_headers("options-a"),
     "options-a text/plain"},
    {"POST without Content-Type", "POST", "/b", json_accept, 415, {server, plain},
     "Content Type 'text/plain' not supported\n"},
    {"Content-Type with parameters", "POST", "/b",
     {{"Accept", "application/json"}, {"Content-Type", "application/json; charset=utf-8"}}, 200,
     endpoint_headers("post-b"), "post-b application/json; charset=utf-8"},
    {"*/* in Content-Type", "POST", "/b", {{"Accept", "application/json"}, {"Content-Type", "*/*"}}, 200,
     endpoint_headers("post-b"), "post-b */*"},
    {"two endpoints fit", "GET", "/dup", json_accept, 500, {server, plain}, "Ambiguous endpoint definition\n"},
    {"one of two endpoints fits", "GET", "/dup", {{"Accept", "text/html"}}, 200, endpoint_headers("d2"),
     "d2 text/plain"},
    {"endpoint throws", "GET", "/throws", json_accept, 500, {server, plain}, "Internal server error\n"},
    {"static hook first", "GET", "/static", {}, 200, {server, {"Content-Type", "text/css"}}, "static"},
    {"static hook throws", "GET", "/static-throws", {}, 500, {server, plain}, "Internal server error\n"},
};

TEST(router, answers_every_request_of_the_table)
{
    const router r;
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e.name);
        auto req = orvi::test::make_request(e.method, e.target, e.headers);
        auto res = orvi::test::prepared_response(req);
        r.handle_request(req, res);
        EXPECT_EQ(res.result_int(), e.status);
        EXPECT_EQ(orvi::test::fields_of(res), e.answer_headers);
        EXPECT_EQ(res.body(), e.body);
        EXPECT_EQ(res.version(), 11u);
        EXPECT_TRUE(res.keep_alive());
    }
}

TEST(router, request_keeps_the_default_content_type)
{
    const router r;
    auto req = orvi::test::make_request("GET", "/nowhere", {{"Content-Type", ""}, {"Content-Type", "x/y"}});
    auto res = orvi::test::prepared_response(req);
    r.handle_request(req, res);
    EXPECT_EQ(orvi::test::fields_of(res), (header_list{server, plain}));
    ASSERT_EQ(std::distance(req.equal_range(beast_http::field::content_type).first,
                            req.equal_range(beast_http::field::content_type).second),
              1);
    EXPECT_EQ(req[beast_http::field::content_type], "text/plain");
}

TEST(router, failure_is_logged_on_one_line_and_keeps_the_connection_choice)
{
    orvi::test::log_capture log;
    const router r;
    auto req = orvi::test::make_request("GET", "/throws?token=secret", {{"Accept", "application/json"},
                                                                        {"Connection", "close"}});
    auto res = orvi::test::prepared_response(req);
    r.handle_request(req, res);
    EXPECT_EQ(res.result_int(), 500u);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(log.contains(boost::log::trivial::error, "[rest_router] GET /throws: broken\\nline"));
    EXPECT_FALSE(log.contains_text("secret"));
}

TEST(router, every_known_method_has_its_standard_name)
{
    const std::vector<std::string> names = {
        "DELETE",  "GET",        "HEAD",     "POST",   "PUT",      "CONNECT",   "OPTIONS",     "TRACE",
        "COPY",    "LOCK",       "MKCOL",    "MOVE",   "PROPFIND", "PROPPATCH", "SEARCH",      "UNLOCK",
        "BIND",    "REBIND",     "UNBIND",   "ACL",    "REPORT",   "MKACTIVITY", "CHECKOUT",   "MERGE",
        "M-SEARCH", "NOTIFY",    "SUBSCRIBE", "UNSUBSCRIBE", "PATCH", "PURGE",  "MKCALENDAR",  "LINK",
        "UNLINK"};
    const router r;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto req = orvi::test::make_request(name, "/b", json_accept);
        auto res = orvi::test::prepared_response(req);
        r.handle_request(req, res);
        if (name == "POST") {
            EXPECT_EQ(res.result_int(), 415u);
        } else {
            EXPECT_EQ(res.body(), "Method '" + name + "' not allowed\n");
        }
    }
}

// A subclass that changes accepts changes the router's matching.
class exact_router : public router {
public:
    bool accepts(const std::string& value, const std::string& media_type) const override
    {
        return value == media_type;
    }
};

TEST(router, matching_goes_through_the_virtual_accepts)
{
    const exact_router r;
    for (const auto& accept : {std::string("application/json, text/html"), std::string("*/*")}) {
        SCOPED_TRACE(accept);
        auto req = orvi::test::make_request("GET", "/a", {{"Accept", accept}});
        auto res = orvi::test::prepared_response(req);
        r.handle_request(req, res);
        EXPECT_EQ(res.result_int(), 406u);
    }
}

} // namespace
