#include "vpn_client/controller/profile_words.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using words = std::vector<std::string>;

TEST(profile_words, a_line_splits_as_openvpn_splits_it)
{
    struct row {
        std::string line;
        std::optional<words> expected;
    };
    const std::vector<row> rows = {
        {"remote host 1194 udp", words{"remote", "host", "1194", "udp"}},
        {"  \tremote\thost  ", words{"remote", "host"}},
        {"", words{}},
        {"# remote host", words{}},
        {"remote host ; 1194", words{"remote", "host"}},
        {"remote host#1194", words{"remote", "host#1194"}},
        {"name \"a b\" 'c d'", words{"name", "a b", "c d"}},
        {"name \"a\\\"b\\\\c\"", words{"name", "a\"b\\c"}},
        {"name 'a\\b'", words{"name", "a\\b"}},
        {"name a\\ b", words{"name", "a b"}},
        {"name \"\"", words{"name", ""}},
        {"name \"a b", std::nullopt},
        {"name 'a b", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(velmo::controller::words_of(r.line), r.expected);
    }
}

TEST(profile_words, a_written_word_reads_back_as_itself)
{
    struct row {
        std::string word;
        std::string written;
    };
    const std::vector<row> rows = {
        {"plain", "plain"},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"#comment", "\"#comment\""},
        {";comment", "\";comment\""},
        {"", "\"\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.word);
        const auto written = velmo::controller::written_word(r.word);
        EXPECT_EQ(written, r.written);
        EXPECT_EQ(velmo::controller::words_of("name " + written), (words{"name", r.word}));
    }
}

} // namespace
