#include "shared/connection/http/rest/discovery.hpp"

#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/ptree_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"

namespace {

using orvi::connection::http::url;
using orvi::connection::http::rest::discovery;
using boost::property_tree::ptree_bad_path;

std::string fixture(const std::string& name)
{
    const std::string text = orvi::test::read_file(std::string(ORVI_TEST_DATA_DIR) + "/cloud/" + name);
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

TEST(discovery, default_document_and_added_links_as_json)
{
    discovery document;
    EXPECT_EQ(document.to_json(false), "{\"links\":\"\"}\n");
    EXPECT_FALSE(document.find_link("Status").valid());

    document.add_link("wss", "localhost:9250", "/", "StatusWebSocket");
    EXPECT_EQ(document.to_json(false),
              "{\"links\":[{\"href\":\"wss:\\/\\/localhost:9250\\/\",\"rel\":\"StatusWebSocket\"}]}\n");
    EXPECT_EQ(document.find_link("StatusWebSocket").to_string(), "wss://localhost:9250/");

    document.add_link("https", "h", "/a b?{x}", "Same");
    document.add_link("https", "other", "/", "Same");
    EXPECT_EQ(document.find_link("Same").to_string(), "https://h:443/a b?{x}");
    EXPECT_EQ(document.tree().get_child("links").size(), 3u);

    // The text reads back to the same links.
    const discovery again = discovery::from_json(document.to_json(true));
    EXPECT_EQ(again.find_link("Same").host, "h");
    EXPECT_EQ(again.find_link("StatusWebSocket").port, 9250);
}

TEST(discovery, other_links_keys)
{
    EXPECT_EQ(discovery::empty("data").to_json(false), "{\"data\":\"\"}\n");
    EXPECT_EQ(discovery::empty("a.b").to_json(false), "{\"a\":{\"b\":\"\"}}\n");

    discovery nested = discovery::empty("a.b");
    nested.add_link("https", "h", "/n", "Nested");
    EXPECT_EQ(nested.find_link("Nested").path, "/n");

    const discovery v2 = discovery::from_json(fixture("v2_discovery.json"), "data");
    EXPECT_EQ(v2.find_link("MyUserVpnConfigList").to_string(), "https://portal.eu1.example.net:443/api/users/me/vpn-configs");
}

TEST(discovery, lookups_throw_when_the_links_node_is_missing)
{
    const discovery wrong_key = discovery::from_json(fixture("tovra_discovery.json"), "data");
    EXPECT_THROW(wrong_key.find_link("Agent"), ptree_bad_path);
    EXPECT_THROW(wrong_key.get_link("Agent"), ptree_bad_path);
    EXPECT_THROW(wrong_key.resolve_link("Agent", {{"publicId", "x"}}), ptree_bad_path);
    try {
        wrong_key.find_link("Agent");
    } catch (const ptree_bad_path& error) {
        EXPECT_EQ(std::string(error.what()), "No such node (data)");
    }

    discovery bare{boost::property_tree::ptree()};
    EXPECT_THROW(bare.add_link("https", "h", "/", "Self"), ptree_bad_path);
    EXPECT_EQ(bare.to_json(false), "{}\n");
}

TEST(discovery, find_link_cases)
{
    struct find_case {
        std::string name;
        std::string json;
        std::string rel;
        std::string expected; // to_string of the result, "://" for the invalid url
        bool throws;
    };
    const std::vector<find_case> cases = {
        {"first of two with the same rel",
         R"({"links":[{"href":"https://a/1","rel":"X"},{"href":"https://b/2","rel":"X"}]})", "X", "https://a:443/1",
         false},
        {"rel compared exactly", R"({"links":[{"href":"https://a/1","rel":"agent"}]})", "Agent", "://", false},
        {"no such rel", R"({"links":[{"href":"https://a/1","rel":"X"}]})", "Y", "://", false},
        {"empty links array", R"({"links":[]})", "X", "://", false},
        {"href without path", R"({"links":[{"href":"https://a","rel":"X"}]})", "X", "://", false},
        {"href without scheme", R"({"links":[{"href":"/api/agents","rel":"X"}]})", "X", "://", false},
        {"other members are kept and ignored",
         R"({"version":"1","links":[{"title":"t","href":"https://a:8080/x","rel":"X","method":"GET"}]})", "X",
         "https://a:8080/x", false},
        {"link without rel before the match", R"({"links":[{"href":"https://a/1"},{"href":"https://b/2","rel":"X"}]})",
         "X", "", true},
        {"match without href", R"({"links":[{"rel":"X"}]})", "X", "", true},
        {"link without rel after the match", R"({"links":[{"href":"https://b/2","rel":"X"},{"href":"https://a/1"}]})",
         "X", "https://b:443/2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const discovery document = discovery::from_json(c.json);
        if (c.throws) {
            EXPECT_THROW(document.find_link(c.rel), ptree_bad_path);
            continue;
        }
        EXPECT_EQ(document.find_link(c.rel).to_string(), c.expected);
        EXPECT_EQ(document.get_link(c.rel).to_string(), c.expected);
    }
}

TEST(discovery, resolve_link_fills_placeholders)
{
    orvi::test::log_capture log;
    const discovery document = discovery::from_json(
        R"({"links":[{"href":"https://api.example.net/api/agents/{publicId}/x/{publicId}?companyId={companyId}","rel":"Agent"},)"
        R"({"href":"https://{publicId}.example.net/{companyId}","rel":"Host"},)"
        R"({"href":"no url {publicId}","rel":"Broken"}]})");
    struct resolve_case {
        std::string name;
        std::string rel;
        std::map<std::string, std::string> parameters;
        std::string expected;
        std::vector<std::string> warnings;
    };
    const std::vector<resolve_case> cases = {
        {"both parameters, only the first occurrence", "Agent", {{"publicId", "me"}, {"companyId", "c1"}},
         "https://api.example.net:443/api/agents/me/x/{publicId}?companyId=c1", {}},
        {"no parameters", "Agent", {}, "https://api.example.net:443/api/agents/{publicId}/x/{publicId}?companyId={companyId}",
         {}},
        {"values are not encoded", "Agent", {{"publicId", "a b/{c}"}},
         "https://api.example.net:443/api/agents/a b/{c}/x/{publicId}?companyId={companyId}", {}},
        {"missing placeholder warns with the text so far", "Agent",
         {{"companyId", "c1"}, {"deviceId", "d"}, {"publicId", "p"}},
         "https://api.example.net:443/api/agents/p/x/{publicId}?companyId=c1",
         {"[discovery] no parameter 'deviceId' in https://api.example.net:443/api/agents/{publicId}/x/{publicId}?companyId=c1"}},
        {"host is never searched", "Host", {{"publicId", "p"}, {"companyId", "c"}}, "https://{publicId}.example.net:443/c",
         {"[discovery] no parameter 'publicId' in https://{publicId}.example.net:443/c"}},
        {"invalid link is returned unchanged and quietly", "Broken", {{"publicId", "p"}}, "://", {}},
        {"unknown rel", "Nope", {{"publicId", "p"}}, "://", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(document.resolve_link(c.rel, c.parameters).to_string(), c.expected);
        EXPECT_EQ(log.messages(), c.warnings);
        for (const auto& record : log.records()) {
            EXPECT_EQ(record.severity, boost::log::trivial::warning);
        }
    }
}

TEST(discovery, resolve_link_with_the_cloud_documents)
{
    const discovery tovra = discovery::from_json(fixture("tovra_discovery.json"));
    EXPECT_EQ(tovra.resolve_link("Agent", {{"publicId", "a1"}, {"companyId", "c1"}}).to_string(),
              "https://api.eu1.example.net:443/api/agents/a1?companyId=c1");
    EXPECT_EQ(tovra.resolve_link("UserConfiguration", {}).path, "/api/users/me/configuration");
}

TEST(discovery, xml_reading_and_writing)
{
    const discovery read = discovery::from_xml(fixture("discovery.xml"));
    EXPECT_EQ(read.find_link("StatusWebSocket").to_string(), "wss://localhost:9250/");
    EXPECT_EQ(read.find_link("Status").path, "/status");

    discovery document;
    EXPECT_EQ(document.to_xml(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<links/>");
    document.add_link("https", "localhost:9250", "/connect", "Connect");
    document.add_link("wss", "localhost:9250", "/", "StatusWebSocket");
    const std::string xml = document.to_xml();
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<links><link><href>https://localhost:9250/connect</href>"
                   "<rel>Connect</rel></link><link><href>wss://localhost:9250/</href><rel>StatusWebSocket</rel></link>"
                   "</links>");
    // What we write is well formed and reads back to the same links.
    const discovery again = discovery::from_xml(xml);
    EXPECT_EQ(again.find_link("Connect").to_string(), "https://localhost:9250/connect");
    // The document itself keeps its unnamed links, so its JSON is unchanged.
    EXPECT_EQ(document.tree().get_child("links").front().first, "");

    // Other arrays get element names too.
    const discovery cloud =
        discovery::from_json(R"({"links":[{"href":"https://h/","rel":"Self","methods":["GET","PUT"]}]})");
    EXPECT_EQ(cloud.to_xml(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<links><link><href>https://h/</href>"
                              "<rel>Self</rel><methods><item>GET</item><item>PUT</item></methods></link></links>");

    EXPECT_THROW(discovery::from_xml("<links><link></links>"), boost::property_tree::xml_parser_error);
    EXPECT_THROW(discovery::from_json("{\"links\":["), boost::property_tree::json_parser::json_parser_error);
}

} // namespace
