/*
 * Checks that log_text turns CR, LF, tab, NUL, other control bytes and DEL into visible escapes
 * and doubles backslashes. Printable ASCII and bytes of 0x80 and above pass unchanged, so logged
 * text can neither end a line nor imitate one.
 */
#include "shared/logging/log_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct case_ {
    std::string text;
    std::string logged;
};

TEST(log_text, control_characters_cannot_break_or_fake_a_line)
{
    const std::vector<case_> cases = {
        {"plain text: a-z 0-9 \"'/?", "plain text: a-z 0-9 \"'/?"},
        {"one\r\ntwo\n", "one\\r\\ntwo\\n"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1b[31m\\x1f\\x7f"},
        {"already \\n escaped", "already \\\\n escaped"},
        {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(orvi::logging::log_text(c.text), c.logged);
    }
}

} // namespace
