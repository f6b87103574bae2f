#include "shared/auxiliary/random_string.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::auxiliary::random_string;

const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

TEST(random_string, length_and_alphabet)
{
    for (const std::size_t length : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(length);
        const auto text = random_string(length);
        ASSERT_EQ(text.size(), length);
        EXPECT_EQ(text.find_first_not_of(alphabet), std::string::npos) << text;
    }
}

TEST(random_string, calls_give_different_texts)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        seen.insert(random_string(64));
    }
    EXPECT_EQ(seen.size(), 100u);
}

// Over many draws every character occurs about equally often. A plain
// modulo over bytes would give the first eight characters a quarter more.
TEST(random_string, characters_are_uniform)
{
    constexpr std::size_t per_character = 4000;
    const auto text = random_string(alphabet.size() * per_character);
    std::map<char, std::size_t> counts;
    for (const char c : text) {
        ++counts[c];
    }
    ASSERT_EQ(counts.size(), alphabet.size());
    double chi_square = 0;
    for (const auto& [c, n] : counts) {
        const double d = static_cast<double>(n) - per_character;
        chi_square += d * d / per_character;
    }
    // 61 degrees of freedom: above 130 has a probability below 1e-6.
    EXPECT_LT(chi_square, 130.0);
}

// Every byte value below 248 maps to one character; 248 and above are drawn again.
TEST(random_string, maps_bytes_without_bias)
{
    std::vector<unsigned char> stream;
    for (int b = 255; b >= 0; --b) {
        stream.push_back(static_cast<unsigned char>(b));
    }
    std::size_t position = 0;
    std::size_t draws = 0;
    const auto source = [&](unsigned char* buffer, std::size_t size) {
        ++draws;
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = stream[position++ % stream.size()];
        }
    };
    const auto text = orvi::auxiliary::detail::random_string(248, source);
    std::string expected;
    for (int b = 247; b >= 0; --b) {
        expected += alphabet[static_cast<std::size_t>(b) % 62];
    }
    EXPECT_EQ(text, expected);

    // Only rejected bytes: keeps drawing until enough are accepted.
    draws = 0;
    position = 0;
    stream.assign(64 * 3, 250);
    stream.push_back(61);
    EXPECT_EQ(orvi::auxiliary::detail::random_string(1, source), "z");
    EXPECT_EQ(draws, 4u);

    draws = 0;
    EXPECT_EQ(orvi::auxiliary::detail::random_string(0, source), "");
    EXPECT_EQ(draws, 0u);
}

TEST(random_string, source_failure_propagates)
{
    const auto failing = [](unsigned char*, std::size_t) { throw std::runtime_error("no entropy"); };
    EXPECT_THROW(orvi::auxiliary::detail::random_string(8, failing), std::runtime_error);
}

} // namespace
