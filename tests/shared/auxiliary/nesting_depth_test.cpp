/*
 * Tables of texts check that json_nesting_within and xml_nesting_within report whether the deepest
 * nesting stays at or below a limit. The require_ forms must throw too_deep, naming the language
 * and the limit. Depth counts opens without a matching close and never drops below zero. Brackets
 * or tags inside strings, attribute values, comments, CDATA, processing instructions and document
 * type declarations are not counted. nesting_limit is 32 here.
 */
#include "shared/auxiliary/nesting_depth.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvi::auxiliary;

std::string repeated(const std::string& part, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

struct nesting_case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool within;
};

TEST(nesting_depth, json_cases)
{
    const std::vector<nesting_case> cases = {
        {"flat object", R"({"a":1,"b":"x"})", 1, true},
        {"array at the limit", "[[[]]]", 3, true},
        {"array over the limit", "[[[[]]]]", 3, false},
        {"objects over the limit", R"({"a":{"b":{"c":{}}}})", 3, false},
        {"siblings do not add up", "[[],[],[],[],[]]", 2, true},
        {"brackets in a string", R"(["[[[[{{{{"])", 1, true},
        {"escaped quote keeps the string open", R"(["\"[[[["])", 1, true},
        {"escaped backslash ends the string", R"(["\\",[[[]]]])", 3, false},
        {"unclosed opens count", repeated("[", 70000), 32, false},
        {"closes first do not lower the count", "]]]]]][[[[", 3, false},
        {"deep valid text", repeated("[", 60000) + repeated("]", 60000), 32, false},
        {"default limit reached", repeated("[", 32) + repeated("]", 32), nesting_limit, true},
        {"default limit passed", repeated("{\"a\":", 33) + "1" + repeated("}", 33), nesting_limit, false},
        {"empty text", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_nesting_within(c.text, c.limit), c.within);
    }
}

TEST(nesting_depth, xml_cases)
{
    const std::vector<nesting_case> cases = {
        {"flat document", "<?xml version=\"1.0\"?><a><b>x</b><c/></a>", 2, true},
        {"elements at the limit", "<a><b><c/></b></a>", 3, true},
        {"elements over the limit", "<a><b><c><d/></c></b></a>", 3, false},
        {"self-closed siblings do not add up", "<a><b/><b/><b/><b x='1'/></a>", 2, true},
        {"self-close inside a value is no close", R"(<a x="/>"><a y='/>'><a>)", 2, false},
        {"close mark inside a value", R"(<a x="/"><b/></a>)", 2, true},
        {"value after spaced equals", "<a x =\n '>'><b/></a>", 2, true},
        {"quote in a name opens no value", R"(<a"><b><c x='1'><d">)", 3, false},
        {"quote in an attribute name opens no value", R"(<a b"=""><c><d>)", 2, false},
        {"quote after a name opens no value", R"(<a b="1" "><c><d><e "/>)", 3, false},
        {"comment hides tags", "<a><!-- <b><c><d> --></a>", 1, true},
        {"cdata hides tags", "<a><![CDATA[<b><c><d>]]></a>", 1, true},
        {"processing instruction hides tags", "<?pi <b><c><d> ?><a/>", 1, true},
        {"document type with a subset", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)> <b><c>]><a/>", 1, true},
        {"other declaration ends at >", "<!ELEMENT x><a><b/></a>", 2, true},
        {"unclosed elements count", repeated("<a>", 70000), 32, false},
        {"deep valid document", repeated("<a>", 40) + repeated("</a>", 40), nesting_limit, false},
        {"default limit reached", repeated("<a>", 32) + repeated("</a>", 32), nesting_limit, true},
        {"closes first do not lower the count", "</a></a></a><a><b><c>", 2, false},
        {"unended comment hides the rest", "<a><!-- <b><c>", 1, true},
        {"empty text", "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xml_nesting_within(c.text, c.limit), c.within);
    }
}

TEST(nesting_depth, refusal_names_language_and_limit)
{
    EXPECT_NO_THROW(require_json_nesting(repeated("[", 32)));
    try {
        require_json_nesting(repeated("[", 33));
        FAIL() << "no refusal";
    } catch (const too_deep& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 32 levels");
    }
    EXPECT_THROW(require_xml_nesting(repeated("<a>", 33)), too_deep);
}

} // namespace
