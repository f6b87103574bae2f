/*
 * Tests escaped, append_escaped and length_only from the logging escape helpers. Each table case
 * gives a text and the exact output expected. Control bytes, bytes that do not form valid UTF-8,
 * and the separators and direction controls named in the cases are written as backslash, x and two
 * hex digits, with line feed and carriage return as \n and \r. The other valid UTF-8 in the cases
 * is kept. append_escaped must add the same output after text already present, and length_only
 * must give nothing but a byte count.
 */
#include "shared/logging/escaped.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::logging::escaped;
using orvi::logging::length_only;

// name labels the trace; expected is the exact escaped output.
struct escape_case {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(escaped_test, every_control_character_is_written_visibly)
{
    // Tab is written as \x09, not \t. An incomplete separator at the end has each of its bytes
    // escaped.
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
        {"separator cut short at the end", "a\xe2\x80", "a\\xe2\\x80"},
        {"other UTF-8 is kept", "caf\xc3\xa9 \xc2\xa0 \xe6\xa4\x9c \xf0\x9f\x94\x91",
         "caf\xc3\xa9 \xc2\xa0 \xe6\xa4\x9c \xf0\x9f\x94\x91"},
        {"lone lead byte at the end", "a\xc2", "a\\xc2"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = escaped(c.text);
        EXPECT_EQ(out, c.expected);
        // Besides the exact match, no output byte may be below 0x20 or equal 0x7f. This catches
        // any ASCII control that a case's expected text might have let through.
        for (char ch : out) {
            const auto u = static_cast<unsigned char>(ch);
            EXPECT_FALSE(u < 0x20 || u == 0x7f) << "control character left: " << int(u);
        }
    }
}

// What a terminal or an editor would misread: bytes that are not UTF-8 and
// characters that reorder the line.
TEST(escaped_test, bytes_that_are_not_utf8_and_bidirectional_controls_are_written_visibly)
{
    // In "cut short before a valid character", only the broken lead byte is escaped, and the whole
    // character after it is kept. Likewise the plain byte that cuts a sequence short is kept, and
    // its line feed still becomes \n.
    const std::vector<escape_case> cases = {
        {"raw C1 byte (CSI)", "a\x9b" "2Jb", "a\\x9b2Jb"},
        {"byte order mark of UTF-16", "\xff\xfe" "a", "\\xff\\xfea"},
        {"overlong line feed", "a\xc0\x8a" "b", "a\\xc0\\x8ab"},
        {"overlong slash in three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "a\xed\xa0\x80" "b", "a\\xed\\xa0\\x80b"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte F5", "\xf5\x80", "\\xf5\\x80"},
        {"stray continuation byte", "a\x80" "b", "a\\x80b"},
        {"sequence cut short by a plain byte", "\xe6\xa4" "a\n", "\\xe6\\xa4a\\n"},
        {"cut short before a valid character", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"right-to-left override", "a\xe2\x80\xae" "cod.exe", "a\\xe2\\x80\\xaecod.exe"},
        {"left-to-right embedding", "\xe2\x80\xaa", "\\xe2\\x80\\xaa"},
        {"pop directional formatting", "\xe2\x80\xac", "\\xe2\\x80\\xac"},
        {"first isolate", "\xe2\x81\xa6", "\\xe2\\x81\\xa6"},
        {"pop directional isolate", "\xe2\x81\xa9", "\\xe2\\x81\\xa9"},
        {"right-to-left mark", "\xe2\x80\x8f", "\\xe2\\x80\\x8f"},
        {"Arabic letter mark", "\xd8\x9c", "\\xd8\\x9c"},
        {"neighbours of the controls are kept", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped(c.text), c.expected);
        // Starting from "x" shows that append_escaped keeps what the string already held.
        std::string appended = "x";
        orvi::logging::append_escaped(appended, c.text);
        EXPECT_EQ(appended, "x" + c.expected);
    }
}

TEST(escaped_test, length_only_names_no_content)
{
    EXPECT_EQ(length_only(""), "<0 bytes>");
    EXPECT_EQ(length_only("x"), "<1 byte>");
    // The count is of the literal's bytes: each C++ escape is one byte, and none of the text
    // appears in the result.
    EXPECT_EQ(length_only("{\"proxy\": {\"authentication\": {\"pass\\u0077ord\": \"s3cret\""), "<55 bytes>");
}

} // namespace
