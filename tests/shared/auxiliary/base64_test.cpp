/*
 * Checks the base64 helpers against fixed text pairs and round trips. Encoding is expected to give
 * padded output whose length is a multiple of four. Decoding is lenient about padding and partial
 * groups, but drops trailing NUL bytes. It throws boost's dataflow_exception for any character
 * outside the standard alphabet, including whitespace and line breaks.
 */
#include "shared/auxiliary/base64.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>

namespace {

using orvi::auxiliary::base64_decode;
using orvi::auxiliary::base64_encode;

TEST(base64, encodes_the_standard_vectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"user:p\xc3\xa4ss\xff", "dXNlcjpww6Rzc/8="},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xfb\xff\xbf", "+/+/"},
    };
    for (const auto& [data, text] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(data), text);
        EXPECT_EQ(base64_encode(data).size() % 4, 0u);
    }
    for (std::size_t size = 0; size < 64; ++size) {
        SCOPED_TRACE(size);
        std::string data;
        for (std::size_t i = 0; i < size; ++i) {
            // For i below 64, i * 37 + 1 is never a multiple of 256, so no byte is NUL; a trailing
            // NUL would be dropped by decode and break the round trip.
            data += static_cast<char>(i * 37 + 1);
        }
        const std::string text = base64_encode(data);
        // Three bytes fill one group of four characters and any remainder takes a whole padded
        // group, so size 4 gives (4 + 2) / 3 * 4 = 8 characters.
        EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(base64_decode(text), data);
    }
}

TEST(base64, decodes_and_drops_trailing_nul_bytes)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9vYmFy", "foobar"},
        {"dXNlcjpww6Rzc/8=", "user:p\xc3\xa4ss\xff"},
        {"+/+/", "\xfb\xff\xbf"},
        {"YQAA", "a"},                          // NUL bytes of the data itself go too
        {"AAAA", ""},
        {"====", ""},
        {"Zm9vYg", "foob"},                     // without padding
        {"Zm9vY", "foo"},                       // bits short of a byte are dropped
        {"Q", ""},
        {"QUJD=QUJD", "ABC\x01\x05\x09"}, // "=" counts as zero bits
    };
    for (const auto& [text, data] : vectors) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), data);
    }
}

TEST(base64, decode_refuses_characters_outside_the_alphabet)
{
    // The URL-safe characters "-" and "_", an embedded NUL and bytes at or above 0x80 are all
    // refused rather than skipped.
    for (const std::string& text : std::vector<std::string>{"Zm9v\n", "Zm 9v", "Zm9v!", "Zm9v-_", std::string("Zm\0v", 4), "\x80" "AAA",
                                   "Zm9\xff", "\r\n"}) {
        SCOPED_TRACE(text);
        try {
            base64_decode(text);
            ADD_FAILURE() << "no exception";
        } catch (const boost::archive::iterators::dataflow_exception& error) {
            EXPECT_EQ(std::string(error.what()), "attempt to decode a value not in base64 char set");
        }
    }
}

} // namespace
