/*
 * Feeds orvi::logging::quoted a table of inputs and checks its exact output. Text whose escaped
 * form fits in quote_limit bytes comes back whole. Longer text keeps as many whole escaped
 * characters as fit, followed by "... <N bytes>" naming the input's length. Each case also checks
 * that the kept part alone never exceeds quote_limit.
 */
#include "shared/logging/quoted.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::logging::quote_limit;


// One row: name labels failures through SCOPED_TRACE, text is the input, and expected is the whole
// output of quoted.
struct quote_case {
    const char* name;
    std::string text;
    std::string expected;
};

TEST(quoted_test, outside_text_takes_at_most_the_limit_and_names_its_length)
{
    const std::string nel = "\xc2\x85";
    const std::string euro = "\xe2\x82\xac";
    const std::vector<quote_case> cases = {
        {"short text whole", "curl/7.88.1", "curl/7.88.1"},
        {"empty", "", ""},
        {"escaped, whole when the escapes fit", "a\r\nb", "a\\r\\nb"},
        {"exactly the limit", std::string(256, 'a'), std::string(256, 'a')},
        {"one byte over", std::string(257, 'a'), std::string(256, 'a') + "... <257 bytes>"},
        {"a megabyte", std::string(1048576, 'x'), std::string(256, 'x') + "... <1048576 bytes>"},
        // Every tab takes four bytes escaped: 64 of them fit.
        {"escapes count against the limit", std::string(100, '\t'), [] {
             std::string out;
             for (int i = 0; i < 64; ++i) {
                 out += "\\x09";
             }
             return out + "... <100 bytes>";
         }()},
        {"short text whose escapes do not fit", std::string(65, '\t'), [] {
             std::string out;
             for (int i = 0; i < 64; ++i) {
                 out += "\\x09";
             }
             return out + "... <65 bytes>";
         }()},
        // 32 NEL take 8 bytes each escaped; never half a character.
        {"C1 controls, never split", [&] {
             std::string text;
             for (int i = 0; i < 1000; ++i) {
                 text += nel;
             }
             return text;
         }(), [] {
             std::string out;
             for (int i = 0; i < 32; ++i) {
                 out += "\\xc2\\x85";
             }
             return out + "... <2000 bytes>";
         }()},
        {"UTF-8 not cut inside a character", "a" + [&] {
             std::string text;
             for (int i = 0; i < 100; ++i) {
                 text += euro;
             }
             return text;
         }(), "a" + [&] {
             std::string out;
             for (int i = 0; i < 85; ++i) {
                 out += euro;
             }
             return out;
         }() + "... <301 bytes>"},
        {"line separator at the cut is kept whole or left out",
         std::string(254, 'a') + "\xe2\x80\xa8" + "tail", std::string(254, 'a') + "... <261 bytes>"},
    };
    // In the last row the input is 254 + 3 + 4 = 261 bytes. The three-byte character at byte 254
    // would end at 257 even unescaped, so the output stops after the 254 letters rather than
    // splitting it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = orvi::logging::quoted(c.text);
        EXPECT_EQ(out, c.expected);
        // When the marker is absent the whole output is measured, so rows that are not cut are
        // checked against the limit too.
        const auto cut = out.find("... <");
        EXPECT_LE(cut == std::string::npos ? out.size() : cut, quote_limit);
    }
}

} // namespace
