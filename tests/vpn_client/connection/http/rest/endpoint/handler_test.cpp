/*
 * Drives the REST endpoint handler with requests built in memory and compares each answer's
 * status, ordered header fields and body with the expected ones. Each test first lays out every
 * listed static file under a temporary install folder and points the handler class at that folder.
 * A test then either lists its cases as exchange records for check, or calls run directly when it
 * needs to change files or settings between requests. The helpers rebuild the expected discovery
 * document in JSON and XML from one table of links, and they derive each file's expected bytes and
 * media type from its target.
 */
#include "vpn_client/connection/https/rest/endpoint/handler.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_exchange.hpp"
#include "tests/support/program_data.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/http/rest/endpoint/static_files.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::test::header_list;
using header = std::pair<std::string, std::string>;

// Every answer carries this field, error answers included; in those it is followed only by the
// plain Content-Type.
const header server{"Server", "VPN Client/1.4.4"};
const header allow_origin{"Access-Control-Allow-Origin", "*"};
const header private_network{"Access-Control-Allow-Private-Network", "true"};
const header expose_server{"Access-Control-Expose-Headers", "Server"};
const header no_store{"Cache-Control", "no-store"};
// The long list is expected on the connect pre-flight; the short list is expected on the
// controller-closed exchanges.
const header headers_long{"Access-Control-Allow-Headers",
                          "Origin, Content-Type, Accept, Velmo-Controller-Identifier, "
                          "VPN-Client-Controller-Identifier, Pellanor-Access-Token, Api-Sector, Api-Access-Token, "
                          "Api-Version"};
const header headers_short{"Access-Control-Allow-Headers",
                           "Origin, Content-Type, Accept, Velmo-Controller-Identifier, VPN-Client-Controller-Identifier"};
// Every error answer expects exactly this pair of fields, Server then this, with no CORS fields.
const header plain{"Content-Type", "text/plain"};
// The web UI's files: their own scripts only, and in no other site's frame.
const header page_policy{"Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-eval'; "
                                                    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'"};
// Together with page_policy, this is expected only on static file answers, after Content-Length.
const header no_frames{"X-Frame-Options", "DENY"};

// Builds an Access-Control-Allow-Methods field from a method list such as "GET, PATCH".
header methods(const std::string& value)
{
    return {"Access-Control-Allow-Methods", value};
}

// Pre-flights echo the request's Accept value here, so the value can be a list or empty.
header content_type(const std::string& value)
{
    return {"Content-Type", value};
}

// The status body that is expected when nothing is running; the trailing newline is part of the
// answer.
const std::string idle_status = "{\"status\":\"idle\",\"activeRequest\":\"\"}\n";
// The settings as shown after a reset or with defaults loaded: the password comes back as
// asterisks, never as its value.
const std::string default_configuration =
    "{\"log\":{\"severity_level\":\"debug\"},\"rest\":{\"ssl\":{\"configuration\":\"openssl.cnf\","
    "\"certificate\":\"ssl_cert.pem\",\"private_key\":\"ssl_key.pem\"}},\"connection\":{\"type\":\"tcp\"},"
    "\"stunnel\":{\"host\":\"127.0.0.1\",\"port\":\"9255\"},\"openvpn\":{\"dev-node\":\"\"},"
    "\"proxy\":{\"enabled\":\"false\",\"type\":\"http\",\"authentication\":{\"method\":\"none\","
    "\"username\":\"\",\"password\":\"********\"},\"host\":\"\",\"port\":\"\"}}\n";

// Scheme, path and rel of every link, in order.
const std::vector<std::tuple<std::string, std::string, std::string>> links = {
    {"https", "/", "Discovery"},
    {"https", "/", "Discovery"},
    {"https", "/connect", "Connect"},
    {"https", "/connect", "Connect"},
    {"https", "/disconnect", "Disconnect"},
    {"https", "/disconnect", "Disconnect"},
    {"https", "/controller/closed", "ControllerClosed"},
    {"https", "/controller/closed", "ControllerClosed"},
    {"https", "/status", "Status"},
    {"https", "/status", "Status"},
    {"https", "/configuration", "Configuration"},
    {"https", "/configuration", "Configuration"},
    {"https", "/configuration", "Configuration"},
    {"https", "/configuration/reset", "ConfigurationReset"},
    {"https", "/configuration/reset", "ConfigurationReset"},
    {"wss", "/", "StatusWebSocket"},
};

std::string escaped_slashes(std::string text)
{
    // After a replace, the '/' that was found sits at at + 1, so the next search starts at at + 2
    // to step past it.
    for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) {
        text.replace(at, 1, "\\/");
    }
    return text;
}

// Builds the expected JSON discovery document for a Host value, keeping the table's order and its
// repeated entries; an empty host gives hrefs such as "https:\/\/\/".
std::string discovery_json(const std::string& host)
{
    std::string text = "{\"links\":[";
    for (const auto& [scheme, path, rel] : links) {
        // Only the first link follows the opening '[', so every later link gets a leading comma.
        text += (text.back() == '[' ? "" : ",");
        text += "{\"href\":\"" + escaped_slashes(scheme + "://" + host + path) + "\",\"rel\":\"" + rel + "\"}";
    }
    return text + "]}\n";
}

// The XML form holds the same links in the same order, but with unescaped slashes and no trailing
// newline.
std::string discovery_xml(const std::string& host)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<links>";
    for (const auto& [scheme, path, rel] : links) {
        text += "<link><href>" + scheme + "://" + host + path + "</href><rel>" + rel + "</rel></link>";
    }
    return text + "</links>";
}

// What each listed file holds in the test folder: its own target, and bytes
// that a text-mode read would change.
std::string content_of(const std::string& target)
{
    // The explicit length of 9 keeps the embedded NUL and the bytes after it, which the const
    // char* constructor would cut off at the NUL.
    return "file " + target + std::string("\r\n\0\x1a\xff end", 9);
}

// Maps a listed target to the media type that the handler is expected to send.
std::string type_of(const std::string& target)
{
    const auto dot = target.rfind('.');
    // "/" is served as the web page; for any other target, substr(npos) throws std::out_of_range,
    // so every other listed target must contain a dot.
    const std::string extension = target == "/" ? ".html" : target.substr(dot);
    if (extension == ".html") return "text/html";
    if (extension == ".ico") return "image/x-icon";
    if (extension == ".css") return "text/css";
    if (extension == ".js") return "text/javascript";
    if (extension == ".png") return "image/png";
    // Any other extension is taken to be a font: ".woff2" gives "font/woff2".
    return "font/" + extension.substr(1);
}

// One request and the answer it must get; the answer fields are compared as an ordered list, so
// their order is part of the expectation.
struct exchange {
    const char* name;
    std::string method;
    std::string target;
    header_list headers;
    unsigned status;
    header_list answer_headers;
    std::string body;
};

// Fixture that gives each test its own program data folder with the listed files written into it.
class rest_handler : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        // Because SetUp runs before every test, a test that points the static root elsewhere does
        // not affect the tests after it.
        root_ = program_data_.path() / "install";
        for (const auto& target : velmo::connection::http::rest::endpoint::static_files()) {
            // "/" is not a file of its own: its content is expected to come from
            // /webui/index.html. substr(1) drops the leading '/' so that each file lands under
            // root_.
            if (target != "/") {
                orvi::test::write_file(root_ / target.substr(1), content_of(target));
            }
        }
        // The root is set on the plain HTTP class, but the HTTPS handler used by run serves these
        // files, as the file tests rely on.
        velmo::connection::http::rest::endpoint::handler::set_static_root(root_);
    }

    // Sends one request to a newly built HTTPS handler and returns the answer as a client would
    // see it.
    orvi::test::http_response run(const std::string& method, const std::string& target, const header_list& headers,
                                  const std::string& body = "")
    {
        auto req = orvi::test::make_request(method, target, headers, body);
        auto res = orvi::test::prepared_response(req);
        // A new handler for each call, so no handler state carries over from one request to the
        // next.
        const velmo::connection::https::rest::endpoint::handler handler;
        handler.handle_request(req, res);
        // For files, the handler keeps the bytes in a shared buffer instead of in the answer body,
        // so they are copied into the body here so that callers can compare them.
        if (const auto body = handler.shared_body()) {
            res.body() = *body;
        }
        return res;
    }

    // Runs each exchange with no request body and checks status, fields and body in turn, without
    // stopping at the first failing case.
    void check(const std::vector<exchange>& exchanges)
    {
        for (const auto& e : exchanges) {
            // Names the failing case in any failure message, since all cases share one loop.
            SCOPED_TRACE(std::string(e.name) + ": " + e.method + " " + e.target);
            const auto res = run(e.method, e.target, e.headers);
            EXPECT_EQ(res.result_int(), e.status);
            EXPECT_EQ(orvi::test::fields_of(res), e.answer_headers);
            EXPECT_EQ(res.body(), e.body);
        }
    }

    fs::path root_;
};

// Among other things, pre-flights echo Accept into Content-Type, do not look at the CORS request
// fields, and list allowed methods for only some targets; routing matches the path
// case-sensitively and ignores a query string on /status.
TEST_F(rest_handler, endpoints_answer_with_their_headers_in_order)
{
    const header_list json{{"Accept", "application/json"}};
    const header_list any{{"Accept", "*/*"}};
    check({
        {"discovery pre-flight", "OPTIONS", "/", any, 200, {server, allow_origin, private_network, methods("GET")}, ""},
        {"connect pre-flight", "OPTIONS", "/connect", any, 200,
         {server, allow_origin, private_network, expose_server, headers_long, no_store, content_type("*/*")}, ""},
        {"connect pre-flight without Accept", "OPTIONS", "/connect", {}, 200,
         {server, allow_origin, private_network, expose_server, headers_long, no_store, content_type("")}, ""},
        {"disconnect pre-flight", "OPTIONS", "/disconnect", any, 200, {server, allow_origin, private_network}, ""},
        {"controller closed pre-flight", "OPTIONS", "/controller/closed", json, 200,
         {server, allow_origin, private_network, expose_server, headers_short, no_store,
          content_type("application/json")},
         ""},
        {"status pre-flight", "OPTIONS", "/status", {}, 200, {server, allow_origin, private_network, methods("GET")},
         ""},
        {"configuration pre-flight", "OPTIONS", "/configuration", {{"Accept", "text/html, */*"}}, 200,
         {server, allow_origin, private_network, methods("GET, PATCH"), expose_server, no_store,
          content_type("text/html, */*")},
         ""},
        {"configuration reset pre-flight", "OPTIONS", "/configuration/reset", any, 200,
         {server, allow_origin, private_network, methods("POST"), expose_server, no_store, content_type("*/*")}, ""},
        {"pre-flight ignores the CORS request headers", "OPTIONS", "/status",
         {{"Access-Control-Request-Method", "DELETE"}, {"Access-Control-Request-Headers", "X-Any"}}, 200,
         {server, allow_origin, private_network, methods("GET")}, ""},
        {"pre-flight with a JSON body type", "OPTIONS", "/connect", {{"Content-Type", "application/json"}}, 415,
         {server, plain}, "Content Type 'application/json' not supported\n"},
        {"controller closed", "POST", "/controller/closed", {{"Accept", "application/json"},
                                                              {"Content-Type", "application/json"}},
         200, {server, allow_origin, expose_server, headers_short, no_store, content_type("application/json")}, ""},
        {"status", "GET", "/status", json, 200,
         {server, allow_origin, expose_server, no_store, content_type("application/json")}, idle_status},
        {"status with a query", "GET", "/status?verbose=1", json, 200,
         {server, allow_origin, expose_server, no_store, content_type("application/json")}, idle_status},
        {"configuration", "GET", "/configuration", json, 200,
         {server, allow_origin, expose_server, no_store, content_type("application/json")}, default_configuration},
        {"configuration change that only accepts JSON", "PATCH", "/configuration",
         {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}}, 406,
         {server, plain}, "Accept 'application/json' not acceptable\n"},
        {"configuration change sent as JSON", "PATCH", "/configuration",
         {{"Accept", "text/plain"}, {"Content-Type", "application/json"}}, 415, {server, plain},
         "Content Type 'application/json' not supported\n"},
        {"connect without a body type", "POST", "/connect", json, 415, {server, plain},
         "Content Type 'text/plain' not supported\n"},
        {"disconnect sent as JSON", "POST", "/disconnect", {{"Accept", "application/json"},
                                                            {"Content-Type", "application/json"}},
         415, {server, plain}, "Content Type 'application/json' not supported\n"},
        {"disconnect without Accept", "POST", "/disconnect", {}, 406, {server, plain}, "Accept '' not acceptable\n"},
        {"status without Accept", "GET", "/status", {}, 406, {server, plain}, "Accept '' not acceptable\n"},
        {"status by POST", "POST", "/status", json, 405, {server, plain}, "Method 'POST' not allowed\n"},
        {"unknown path", "GET", "/Status", json, 404, {server, plain}, "Target '/Status' not found\n"},
    });
}

// The Origin value must match an allowed scheme, host and port exactly: a plain-http scheme,
// another port, "null", an empty value or a longer host with an allowed prefix is refused with
// 403.
TEST_F(rest_handler, origin_must_be_allowed)
{
    const header_list allowed_answer{server, allow_origin, expose_server, no_store, content_type("application/json")};
    // The refusal message quotes the Origin value as it was received; two Origin fields are joined
    // with ", ".
    const auto refused = [](const std::string& origin) { return "Origin '" + origin + "' not allowed\n"; };
    // The refusal comes before routing and before file lookup, so even an unknown path or a static
    // file gets 403. Two Origin fields are refused even when both are allowed.
    check({
        {"portal", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://portal.eu1.example.net"}},
         200, allowed_answer, idle_status},
        {"API host", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://api.eu1.example.net"}},
         200, allowed_answer, idle_status},
        {"partner API host", "GET", "/status",
         {{"Accept", "application/json"}, {"Origin", "https://vpn.partner-d.example.net"}}, 200, allowed_answer,
         idle_status},
        {"own page by name", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://localhost:9250"}},
         200, allowed_answer, idle_status},
        {"own page by address", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://127.0.0.1:9250"}},
         200, allowed_answer, idle_status},
        {"allowed pre-flight", "OPTIONS", "/disconnect", {{"Origin", "https://portal.eu1.example.net"}}, 200,
         {server, allow_origin, private_network}, ""},
        {"other site", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://evil.example"}}, 403,
         {server, plain}, refused("https://evil.example")},
        {"plain http portal", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "http://portal.eu1.example.net"}},
         403, {server, plain}, refused("http://portal.eu1.example.net")},
        {"other port", "GET", "/status", {{"Accept", "application/json"}, {"Origin", "https://localhost:9251"}}, 403,
         {server, plain}, refused("https://localhost:9251")},
        {"opaque origin", "OPTIONS", "/connect", {{"Origin", "null"}}, 403, {server, plain}, refused("null")},
        {"empty origin", "OPTIONS", "/status", {{"Origin", ""}}, 403, {server, plain}, refused("")},
        {"look-alike host", "POST", "/configuration/reset",
         {{"Accept", "application/json"}, {"Origin", "https://portal.eu1.example.net.evil.example"}}, 403,
         {server, plain}, refused("https://portal.eu1.example.net.evil.example")},
        {"static file", "GET", "/webui/index.html", {{"Origin", "https://evil.example"}}, 403, {server, plain},
         refused("https://evil.example")},
        {"unknown path", "DELETE", "/nowhere", {{"Origin", "https://evil.example"}}, 403, {server, plain},
         refused("https://evil.example")},
        {"two Origin fields, foreign first", "GET", "/status",
         {{"Accept", "application/json"}, {"Origin", "https://evil.example"}, {"Origin", "https://localhost:9250"}},
         403, {server, plain}, refused("https://evil.example, https://localhost:9250")},
        {"two Origin fields, own first", "GET", "/status",
         {{"Accept", "application/json"}, {"Origin", "https://localhost:9250"}, {"Origin", "https://evil.example"}},
         403, {server, plain}, refused("https://localhost:9250, https://evil.example")},
        {"two allowed Origin fields", "POST", "/configuration/reset",
         {{"Accept", "application/json"}, {"Origin", "https://localhost:9250"}, {"Origin", "https://localhost:9250"}},
         403, {server, plain}, refused("https://localhost:9250, https://localhost:9250")},
    });
}

// A refused request must not reach the endpoint: a refused reset leaves a changed setting in
// place.
TEST_F(rest_handler, origin_refusal_changes_nothing)
{
    // The first refused reset only checks the status, before any setting has been changed.
    const auto res = run("POST", "/configuration/reset", {{"Accept", "application/json"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(res.result_int(), 403u);
    // The reset did not run: the changed setting is still there.
    auto& settings = velmo::configuration::configuration::instance();
    // The setting is changed after that first call, so that the second refused reset would visibly
    // undo it if it ran.
    ASSERT_TRUE(settings.set("connection.type", "udp"));
    run("POST", "/configuration/reset", {{"Accept", "application/json"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(settings.get(velmo::configuration::configuration::connection_type), "udp");
}

TEST_F(rest_handler, discovery_document_follows_accept_and_host)
{
    const header_list json_headers{server, allow_origin, expose_server, no_store, content_type("application/json")};
    const header_list xml_headers{server, allow_origin, expose_server, no_store, content_type("application/xml")};
    // With a query string, "/" answers only with the discovery document, so text/html gets 406
    // there, while "/" without a query string serves the page.
    check({
        {"JSON", "GET", "/", {{"Accept", "application/json"}, {"Host", "localhost:9250"}}, 200, json_headers,
         discovery_json("localhost:9250")},
        {"XML", "GET", "/", {{"Accept", "application/xml"}, {"Host", "localhost:9250"}}, 200, xml_headers,
         discovery_xml("localhost:9250")},
        {"host as received", "GET", "/", {{"Accept", "application/json"}, {"Host", "127.0.0.1:9250"}}, 200,
         json_headers, discovery_json("127.0.0.1:9250")},
        {"no host", "GET", "/", {{"Accept", "application/json"}}, 200, json_headers, discovery_json("")},
        {"query string with any type", "GET", "/?x=1", {{"Accept", "*/*"}, {"Host", "h"}}, 200, json_headers,
         discovery_json("h")},
        {"query string, JSON chosen over XML", "GET", "/?x=1",
         {{"Accept", "application/xml, application/json"}, {"Host", "h"}}, 200, json_headers, discovery_json("h")},
        {"query string, XML only", "GET", "/?x=1", {{"Accept", "application/xml"}, {"Host", "h"}}, 200, xml_headers,
         discovery_xml("h")},
        {"query string with a page type", "GET", "/?x=1", {{"Accept", "text/html"}}, 406, {server, plain},
         "Accept 'text/html' not acceptable\n"},
        {"HEAD", "HEAD", "/", {{"Accept", "application/json"}}, 405, {server, plain}, "Method 'HEAD' not allowed\n"},
    });
}

// Each listed target must answer with its content, its media type and the page security fields,
// and with no CORS fields.
TEST_F(rest_handler, every_listed_file_is_served_with_its_media_type)
{
    std::vector<exchange> exchanges;
    const auto& targets = velmo::connection::http::rest::endpoint::static_files();
    // The number of listed targets is fixed here, so any change to the list must change this count
    // as well.
    ASSERT_EQ(targets.size(), 38u);
    for (const auto& target : targets) {
        // "/" is expected to send the bytes of /webui/index.html.
        const auto content = content_of(target == "/" ? "/webui/index.html" : target);
        exchanges.push_back({"listed", "GET", target, {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}}, 200,
                             {server, content_type(type_of(target)), {"Content-Length", std::to_string(content.size())},
                              page_policy, no_frames},
                             content});
    }
    check(exchanges);
}

// A file must be asked for by its exact listed target. Folders, unlisted names, a query string or
// a prefix without its folder give "File ... not found", while a different case, dot segments or a
// POST give "Target ... not found".
TEST_F(rest_handler, static_file_rules)
{
    const auto page = content_of("/webui/index.html");
    const header_list page_headers{server, content_type("text/html"), {"Content-Length", std::to_string(page.size())},
                                   page_policy, no_frames};
    // The page for "/" is sent whatever Accept holds, or when Accept is missing. In the
    // dot-segment case with a query string, the message shows the target without the query.
    check({
        {"page for a browser", "GET", "/", {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9"}}, 200,
         page_headers, page},
        {"page without Accept", "GET", "/", {}, 200, page_headers, page},
        {"page when JSON is one of several", "GET", "/", {{"Accept", "application/json, text/plain"}}, 200,
         page_headers, page},
        {"page ignores Origin rules' absence", "GET", "/webui/index.html", {{"Content-Type", "application/json"}}, 200,
         page_headers, page},
        {"query string", "GET", "/webui/js/app.js?v=2", {}, 404, {server, plain},
         "File '/webui/js/app.js?v=2' not found\n"},
        {"folder", "GET", "/webui", {}, 404, {server, plain}, "File '/webui' not found\n"},
        {"folder with slash", "GET", "/webui/", {}, 404, {server, plain}, "File '/webui/' not found\n"},
        {"unlisted file", "GET", "/webui/secret.txt", {}, 404, {server, plain}, "File '/webui/secret.txt' not found\n"},
        {"prefix without folder", "GET", "/webuix", {}, 404, {server, plain}, "File '/webuix' not found\n"},
        {"prefix is case-sensitive", "GET", "/WEBUI/index.html", {}, 404, {server, plain},
         "Target '/WEBUI/index.html' not found\n"},
        {"dot segment", "GET", "/webui/../webui/index.html", {}, 404, {server, plain},
         "Target '/webui/../webui/index.html' not found\n"},
        {"dot segment in the query", "GET", "/webui/index.html?a=./b", {}, 404, {server, plain},
         "Target '/webui/index.html' not found\n"},
        {"POST", "POST", "/webui/js/app.js", {}, 404, {server, plain}, "Target '/webui/js/app.js' not found\n"},
    });
}

// A missing file, or a folder where a file should be, gives 404 for that target only, and the next
// listed file is still served.
TEST_F(rest_handler, missing_or_unreadable_file_is_not_found_and_serving_goes_on)
{
    fs::remove(root_ / "webui/js/app.js");
    fs::remove(root_ / "webui/index.html");
    // A folder now stands at the page's path, so the request for "/" finds something there that
    // cannot be read as a file.
    fs::create_directories(root_ / "webui/index.html");
    const auto css = content_of("/webui/css/configuration.css");
    check({
        {"missing", "GET", "/webui/js/app.js", {}, 404, {server, plain}, "File '/webui/js/app.js' not found\n"},
        {"folder in place of the page", "GET", "/", {}, 404, {server, plain}, "File '/' not found\n"},
        {"next file", "GET", "/webui/css/configuration.css", {}, 200,
         {server, content_type("text/css"), {"Content-Length", std::to_string(css.size())}, page_policy, no_frames},
         css},
    });
}

// Nothing is cached across file changes: the second read sees the new content, and Content-Length
// follows it.
TEST_F(rest_handler, files_are_read_for_every_request)
{
    orvi::test::write_file(root_ / "webui/js/app.js", "first");
    EXPECT_EQ(run("GET", "/webui/js/app.js", {}).body(), "first");
    orvi::test::write_file(root_ / "webui/js/app.js", "second, longer");
    const auto res = run("GET", "/webui/js/app.js", {});
    EXPECT_EQ(res.body(), "second, longer");
    // "second, longer" is 14 bytes long.
    EXPECT_EQ(res["Content-Length"], "14");
}

// PATCH answers share one set of fields whatever their status. A change that sets a value to what
// it already is, an unknown key, bad JSON, an empty body, a control character, nesting past 32
// levels or a separator character in a path is refused with 400, and the stored value stays as it
// was.
TEST_F(rest_handler, configuration_changes_and_reset)
{
    // The service creates its data folder before anything is stored.
    fs::create_directories(program_data_.data_directory());
    auto& settings = velmo::configuration::configuration::instance();
    settings.load_default();
    const header_list form{{"Accept", "text/plain"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    const header_list patch_headers{server, allow_origin, expose_server, no_store, content_type("text/plain")};
    // One PATCH body and its expected outcome; answer stays empty except for the depth errors.
    struct step {
        const char* name;
        std::string body;
        unsigned status;
        std::string log_level;
        std::string answer = "";
    };
    // Expected both for unclosed brackets and for well-formed text that nests too deep, so depth
    // is checked before the text is known to be complete.
    const std::string too_deep = "JSON nested deeper than 32 levels\n";
    // A string literal split after "\xa8" or "\xa9" keeps the next letter out of the hex escape,
    // since 'b' is a hex digit.
    const std::vector<step> steps = {
        {"same value", R"({"log":{"severity_level":"debug"}})", 400, "debug"},
        {"new value", R"({"log":{"severity_level":"info"}})", 200, "info"},
        {"unknown key beside a valid one", R"({"log":{"severity_level":"warning"},"color":"red"})", 400, "info"},
        {"malformed", R"({"log":)", 400, "info"},
        {"empty body", "", 400, "info"},
        {"control character", "{\"log\":{\"severity_level\":\"error\\nfake\"}}", 400, "info"},
        {"password", R"({"proxy":{"authentication":{"password":"s3cret"}}})", 200, "info"},
        {"unclosed deep arrays", std::string(100000, '['), 400, "info", too_deep},
        {"valid text nested too deep",
         std::string(60000, '[') + std::string(60000, ']'), 400, "info", too_deep},
        {"line separator in a path",
         "{\"rest\":{\"ssl\":{\"certificate\":\"a\xe2\x80\xa8" "b.pem\"}}}", 400, "info"},
        {"paragraph separator in a path",
         "{\"rest\":{\"ssl\":{\"private_key\":\"a\xe2\x80\xa9" "b.key\"}}}", 400, "info"},
    };
    // The steps run in order on one shared configuration, so each step's expected level is the one
    // left by the steps before it.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const auto res = run("PATCH", "/configuration", form, s.body);
        EXPECT_EQ(res.result_int(), s.status);
        // Even a 400 answer carries the CORS fields and Content-Type text/plain, unlike the error
        // answers of the other endpoints.
        EXPECT_EQ(orvi::test::fields_of(res), patch_headers);
        EXPECT_EQ(res.body(), s.answer);
        EXPECT_EQ(settings.get(velmo::configuration::configuration::log_severity_level), s.log_level);
    }

    // The stored password must not appear in the shown settings; only the asterisks do.
    const auto shown = run("GET", "/configuration", {{"Accept", "application/json"}}).body();
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    EXPECT_NE(shown.find("\"severity_level\":\"info\""), std::string::npos);
    EXPECT_NE(shown.find("\"password\":\"********\""), std::string::npos);
    const auto file = program_data_.data_directory() / "configuration.json";
    EXPECT_TRUE(fs::exists(file));

    // Reset answers with the default settings, deletes the stored file and clears the password.
    const auto reset = run("POST", "/configuration/reset", {{"Accept", "application/json"}});
    EXPECT_EQ(reset.result_int(), 200u);
    EXPECT_EQ(orvi::test::fields_of(reset),
              (header_list{server, allow_origin, expose_server, no_store, content_type("application/json")}));
    EXPECT_EQ(reset.body(), default_configuration);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(settings.get(velmo::configuration::configuration::proxy_authentication_password), "");
}

// A file's bytes are held once by every answer that sends them, not copied
// into each: connections that never read their answers cost one copy.
TEST_F(rest_handler, a_file_is_shared_by_the_answers_that_hold_it)
{
    // Asks one handler for the script file and returns the buffer that the handler holds, checking
    // that the answer body itself was left empty.
    const auto answer = [](const velmo::connection::https::rest::endpoint::handler& handler) {
        auto req = orvi::test::make_request("GET", "/webui/js/app.js", {}, "");
        auto res = orvi::test::prepared_response(req);
        handler.handle_request(req, res);
        // The bytes live in the handler's shared buffer, not in the answer.
        EXPECT_TRUE(res.body().empty());
        return handler.shared_body();
    };
    const velmo::connection::https::rest::endpoint::handler first, second, third;
    const auto held = answer(first);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, content_of("/webui/js/app.js"));
    // A second handler gets the same held buffer for the unchanged file.
    EXPECT_EQ(answer(second), held);
    // A changed file is read again.
    orvi::test::write_file(root_ / "webui/js/app.js", "changed");
    const auto changed = answer(third);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, "changed");
    // Rewriting the file gives a third handler a new buffer, while the buffer already held keeps
    // the old bytes.
    EXPECT_EQ(*held, content_of("/webui/js/app.js"));
}

} // namespace

namespace {

// The folder that the build lays out beside velmod holds every listed file.
TEST_F(rest_handler, built_web_ui_is_complete)
{
    // Points the static root at the build output for this test only, because SetUp sets it back
    // before each test.
    velmo::connection::http::rest::endpoint::handler::set_static_root(fs::path(ORVI_BINARY_DIR) / "service");
    for (const auto& target : velmo::connection::http::rest::endpoint::static_files()) {
        SCOPED_TRACE(target);
        const auto res = run("GET", target, {{"Accept", "text/html"}});
        EXPECT_EQ(res.result_int(), 200u);
        EXPECT_FALSE(res.body().empty());
        EXPECT_EQ(res["Content-Type"], type_of(target));
    }
}

} // namespace

namespace {

// The plain HTTP class differs only in the schemes of its links.
TEST_F(rest_handler, plain_http_class_links_with_http_and_ws)
{
    // The plain HTTP handler builds its discovery document without any request.
    const velmo::connection::http::rest::endpoint::handler plain_handler;
    const auto document = plain_handler.make_discovery("h:1");
    std::string expected = discovery_json("h:1");
    // The search resumes at the same index, because the "http:" that was just written there no
    // longer matches "https:".
    for (std::size_t at = expected.find("https:"); at != std::string::npos; at = expected.find("https:", at)) {
        expected.replace(at, 6, "http:");
    }
    // Only the last link uses "wss:", so one replace is enough.
    expected.replace(expected.find("wss:"), 4, "ws:");
    EXPECT_EQ(document.to_json(false), expected);
}

} // namespace
