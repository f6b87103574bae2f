/*
 * Checks split_command_line and quote_command_line_argument against tables of rows. The splitting
 * table gives a line and the exact words it must yield. The quoting table gives an argument and
 * its exact quoted form, then passes that form back through the splitter to show the argument
 * returns whole. Each row runs under SCOPED_TRACE, so a failure names its input.
 */
#include "shared/platform/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using words = std::vector<std::string>;

TEST(split_command_line, splits_as_windows_programs_do)
{
    struct row {
        std::string line;
        words expected;
    };
    // An empty line still yields one empty word, and leading blanks give an empty first word.
    // Backslashes matter only before a quote. A doubled quote inside quotes gives one literal
    // quote. Single quotes and shell symbols are plain text.
    const std::vector<row> rows = {
        {"", {""}},
        {"route", {"route"}},
        {"ROUTE ADD 10.0.0.0 MASK 255.0.0.0 10.8.0.1", {"ROUTE", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "10.8.0.1"}},
        {"  a\t b  ", {"", "a", "b"}},
        {"prog  a \t b   ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
        {"\"/opt/my dir/p\"q r", {"/opt/my dir/pq", "r"}},
        {"C:\\dir\\\"x y\" z", {"C:\\dir\\x y", "z"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p \"\"", {"p", ""}},
        {"p \"\" \"\"", {"p", "", ""}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \\\"a\\\"", {"p", "\"a\""}},
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p tail\\", {"p", "tail\\"}},
        {"p 'single quotes' stay", {"p", "'single", "quotes'", "stay"}},
        {"p a&&b|c;d $HOME", {"p", "a&&b|c;d", "$HOME"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(orvi::platform::split_command_line(r.line), r.expected);
    }
}

} // namespace

namespace {

// Every argument written by the quoting comes back whole from the splitting,
// as it does from the C run-time's parser of a Windows child.
TEST(quote_command_line_argument, round_trips_through_the_splitting)
{
    struct row {
        std::string argument;
        std::string quoted;
    };
    // Quotes are added only for a blank, tab, newline, quote or empty value. Backslashes are
    // doubled only before a quote or the closing quote: in "C:\dir with blank\" the trailing
    // backslash becomes two, while back\slash is left as it is.
    const std::vector<row> rows = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"C:\\ProgramData\\ORVI\\VPN Client\\x.ovpn", "\"C:\\ProgramData\\ORVI\\VPN Client\\x.ovpn\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"back\\slash", "back\\slash"},
        {"\\\\server\\share x", "\"\\\\server\\share x\""},
        {"\"", "\"\\\"\""},
        {"new\nline", "\"new\nline\""},
        {"ümlaut blank", "\"ümlaut blank\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.argument);
        const std::string quoted = orvi::platform::quote_command_line_argument(r.argument);
        EXPECT_EQ(quoted, r.quoted);
        // Putting the quoted word between "p" and "next" checks that it neither swallows nor
        // splits into its neighbours.
        EXPECT_EQ(orvi::platform::split_command_line("p " + quoted + " next"),
                  (std::vector<std::string>{"p", r.argument, "next"}));
    }
}

} // namespace
