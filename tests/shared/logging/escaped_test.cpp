#include "shared/logging/escaped.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::logging::escaped;
using orvi::logging::length_only;

struct escape_case {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(escaped_test, every_control_character_is_written_visibly)
{
    const std::vector<escape_case> cases = {
        {"plain text is kept", "reading 'C:\\ProgramData\\x.json'", "reading 'C:\\ProgramData\\x.json'"},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return and line feed", "value\r\n[time] [1] [fatal] forged", "value\\r\\n[time] [1] [fatal] forged"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"tab and escape", "\t\x1b[2J", "\\x09\\x1b[2J"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"next line, C1 in UTF-8", "a\xc2\x85" "b", "a\\xc2\\x85b"},
        {"line separator", "a\xe2\x80\xa8[fatal] forged", "a\\xe2\\x80\\xa8[fatal] forged"},
        {"paragraph separator", "a\xe2\x80\xa9" "b", "a\\xe2\\x80\\xa9b"},
        {"other punctuation of that block is kept", "a\xe2\x80\x94" "b", "a\xe2\x80\x94" "b"},
        {"separator cut short at the end", "a\xe2\x80", "a\xe2\x80"},
        {"other UTF-8 is kept", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"lone lead byte at the end", "a\xc2", "a\xc2"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = escaped(c.text);
        EXPECT_EQ(out, c.expected);
        for (char ch : out) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << "control character left: " << int(u);
        }
    }
}

TEST(escaped_test, length_only_names_no_content)
{
    EXPECT_EQ(length_only(""), "<0 bytes>");
    EXPECT_EQ(length_only("x"), "<1 byte>");
    EXPECT_EQ(length_only("{\"proxy\": {\"authentication\": {\"pass\\u0077ord\": \"s3cret\""), "<55 bytes>");
}

} // namespace
