#include "shared/auxiliary/ptree_text.hpp"

#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/nesting_depth.hpp"

namespace {

namespace pt = boost::property_tree;
using namespace orvi::auxiliary;

pt::ptree nested()
{
    pt::ptree tree;
    tree.put("b", "1");
    tree.put("a.c", "2");
    tree.put("a.d", "x\"y\\z\n/\t");
    pt::ptree list;
    for (const char* item : {"p", "q", "r"}) {
        list.push_back({"", pt::ptree(item)});
    }
    tree.add_child("list", list);
    return tree;
}

// Keys, values and order, recursively.
void expect_same_tree(const pt::ptree& actual, const pt::ptree& expected)
{
    EXPECT_EQ(actual.data(), expected.data());
    ASSERT_EQ(actual.size(), expected.size());
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
        EXPECT_EQ(a->first, e->first);
        expect_same_tree(a->second, e->second);
    }
}

TEST(ptree_text, writes_json)
{
    pt::ptree one;
    one.put("a", "1");
    struct row {
        std::string name;
        pt::ptree tree;
        bool pretty;
        std::string text;
    };
    const std::vector<row> rows = {
        {"empty compact", pt::ptree(), false, "{}\n"},
        {"empty pretty", pt::ptree(), true, "{\n}\n"},
        {"value is a string", one, false, "{\"a\":\"1\"}\n"},
        {"nested compact", nested(), false,
         "{\"b\":\"1\",\"a\":{\"c\":\"2\",\"d\":\"x\\\"y\\\\z\\n\\/\\t\"},\"list\":[\"p\",\"q\",\"r\"]}\n"},
        {"nested pretty", nested(), true,
         "{\n"
         "    \"b\": \"1\",\n"
         "    \"a\": {\n"
         "        \"c\": \"2\",\n"
         "        \"d\": \"x\\\"y\\\\z\\n\\/\\t\"\n"
         "    },\n"
         "    \"list\": [\n"
         "        \"p\",\n"
         "        \"q\",\n"
         "        \"r\"\n"
         "    ]\n"
         "}\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ptree_to_json(r.tree, r.pretty), r.text);
    }
}

TEST(ptree_text, refuses_trees_json_cannot_hold)
{
    pt::ptree root_value("v");
    pt::ptree mixed;
    mixed.put("a", "v");
    mixed.put("a.b", "w");
    for (const auto& tree : {root_value, mixed}) {
        for (const bool pretty : {false, true}) {
            try {
                ptree_to_json(tree, pretty);
                ADD_FAILURE() << "no exception";
            } catch (const pt::json_parser_error& e) {
                EXPECT_EQ(e.message(), "ptree contains data that cannot be represented in JSON format");
            }
        }
    }
}

TEST(ptree_text, reads_json)
{
    const auto tree = ptree_from_json("{\"n\":5,\"t\":true,\"z\":null,\"s\":\"\\u00e9\\/\",\"l\":[1,\"x\"],\"o\":{}}");
    EXPECT_EQ(tree.get<std::string>("n"), "5");
    EXPECT_EQ(tree.get<std::string>("t"), "true");
    EXPECT_EQ(tree.get<std::string>("z"), "null");
    EXPECT_EQ(tree.get<std::string>("s"), "\xc3\xa9/");
    const auto& list = tree.get_child("l");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().first, "");
    EXPECT_EQ(list.front().second.data(), "1");
    EXPECT_EQ(list.back().second.data(), "x");
    EXPECT_TRUE(tree.get_child("o").empty());
}

TEST(ptree_text, json_round_trip_keeps_keys_values_and_order)
{
    for (const bool pretty : {false, true}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        expect_same_tree(ptree_from_json(ptree_to_json(nested(), pretty)), nested());
    }
}

TEST(ptree_text, json_surroundings)
{
    const std::string body = "{\"a\":\"1\"}";
    struct row {
        std::string name;
        std::string text;
        std::string error; // empty: reads as body
    };
    const std::vector<row> rows = {
        {"byte-order mark", "\xef\xbb\xbf" + body, ""},
        {"trailing whitespace", body + " \t\r\n\n", ""},
        {"leading whitespace", "\n " + body, ""},
        {"trailing garbage", body + " x", "<unspecified file>(1): garbage after data"},
        {"second document", body + body, "<unspecified file>(1): garbage after data"},
        {"garbage on a later line", body + "\n\n;", "<unspecified file>(3): garbage after data"},
        {"empty", "", "<unspecified file>(1): expected value"},
        {"truncated", "{\"a\":", "<unspecified file>(1): expected value"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.error.empty()) {
            expect_same_tree(ptree_from_json(r.text), ptree_from_json(body));
            continue;
        }
        try {
            ptree_from_json(r.text);
            ADD_FAILURE() << "no exception";
        } catch (const pt::json_parser_error& e) {
            EXPECT_EQ(std::string(e.what()), r.error);
        }
    }
}

TEST(ptree_text, writes_xml)
{
    pt::ptree tree;
    tree.put("root.<xmlattr>.id", "7");
    tree.put("root.item", "v & w");
    tree.add("root.item", "x");
    EXPECT_EQ(ptree_to_xml(tree),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root id=\"7\"><item>v &amp; w</item><item>x</item></root>");
    EXPECT_EQ(ptree_to_xml(pt::ptree()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
}

TEST(ptree_text, reads_xml_without_trimming)
{
    const auto tree = ptree_from_xml("<a k=\"1\"> sp <!-- note --><b>\n x \n</b></a>");
    EXPECT_EQ(tree.get<std::string>("a"), " sp ");
    EXPECT_EQ(tree.get<std::string>("a.<xmlattr>.k"), "1");
    EXPECT_EQ(tree.get<std::string>("a.<xmlcomment>"), " note ");
    EXPECT_EQ(tree.get<std::string>("a.b"), "\n x \n");
    expect_same_tree(ptree_from_xml(ptree_to_xml(tree)), tree);
}

TEST(ptree_text, refuses_malformed_xml)
{
    for (const std::string text : {"<a>", "<a>\n<b></a>", "<a", "<a k=1/>", "<a><b></a>"}) {
        SCOPED_TRACE(text);
        try {
            ptree_from_xml(text);
            ADD_FAILURE() << "no exception";
        } catch (const pt::xml_parser_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("<unspecified file>(", 0), 0u) << e.what();
        }
    }
}

// The deep texts that overflowed a worker's stack in the parser or in a copy
// of its tree are refused before parsing; the limit itself still parses.
TEST(ptree_text, refuses_deep_text_before_parsing)
{
    const auto times = [](const char* part, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += part;
        }
        return out;
    };
    EXPECT_THROW(ptree_from_json(times("[", 70000)), too_deep);
    EXPECT_THROW(ptree_from_json(times("[", 60000) + times("]", 60000)), too_deep);
    EXPECT_THROW(ptree_from_xml(times("<a>", 70000)), too_deep);
    const auto json = ptree_from_json(times("{\"a\":", 32) + "1" + times("}", 32));
    EXPECT_EQ(json.get<int>(pt::ptree::path_type(times("a.", 31) + "a", '.')), 1);
    const auto xml = ptree_from_xml(times("<a>", 32) + "x" + times("</a>", 32));
    EXPECT_EQ(xml.get<std::string>(pt::ptree::path_type(times("a.", 31) + "a", '.')), "x");
}

} // namespace
