/*
 * Checks unsafe_character_size, which gives the byte length of an unsafe character starting at a
 * position, or 0. It is tested against a table of single characters, malformed or truncated
 * sequences and their safe neighbours. has_unsafe_character is then checked on the same text after
 * a safe prefix.
 */
#include "shared/logging/unsafe_character.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::logging::has_unsafe_character;
using orvi::logging::unsafe_character_size;

struct character_case {
    const char* name;
    std::string text; // the character under test comes first
    std::size_t size;
};

TEST(unsafe_character, table)
{
    const std::vector<character_case> cases = {
        {"NUL", std::string("\0x", 2), 1},
        {"line feed", "\nx", 1},
        {"carriage return", "\r", 1},
        {"tab", "\t", 1},
        {"unit separator", "\x1f", 1},
        {"DEL", "\x7f", 1},
        {"space", " ", 0},
        {"tilde", "~", 0},
        {"first C1 control", "\xc2\x80", 2},
        {"NEL", "\xc2\x85" "x", 2},
        {"last C1 control", "\xc2\x9f", 2},
        {"no-break space", "\xc2\xa0", 0},
        {"C1 lead byte at the end", "\xc2", 0},
        {"line separator", "\xe2\x80\xa8", 3},
        {"paragraph separator", "\xe2\x80\xa9" "x", 3},
        {"character before the separators", "\xe2\x80\xa7", 0},
        {"first bidirectional embedding", "\xe2\x80\xaa", 3},
        {"right-to-left override", "\xe2\x80\xae", 3},
        {"pop directional isolate", "\xe2\x81\xa9", 3},
        {"arabic letter mark", "\xd8\x9c", 2},
        {"narrow no-break space", "\xe2\x80\xaf", 0},
        {"lone C1 byte, not UTF-8", "\x9b", 0},
        {"overlong line feed", "\xc0\x8a", 0},
        {"separator cut short", "\xe2\x80", 0},
        {"other UTF-8", "\xc3\xa9", 0},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unsafe_character_size(c.text, 0), c.size);
        // The "ok " prefix puts the character at position 3, so the whole-string check must find
        // it past the start. A trailing "x" in some rows shows that the size covers only the first
        // character.
        EXPECT_EQ(has_unsafe_character("ok " + c.text), c.size != 0);
    }
}

TEST(unsafe_character, position_past_the_end_is_safe)
{
    // Position 1 in a one-byte string and position 5 in an empty one both lie at or past the end,
    // and both give 0.
    EXPECT_EQ(unsafe_character_size("\n", 1), 0u);
    EXPECT_EQ(unsafe_character_size("", 5), 0u);
}

} // namespace
