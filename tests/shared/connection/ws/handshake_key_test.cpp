/*
 * Checks is_valid_handshake_key against a table of keys and near misses, then against keys that
 * the project's base64 encoder makes from 256 different 16-byte inputs. Only the padded,
 * standard-alphabet text of exactly 16 bytes, with nothing around it, is accepted.
 */
#include "shared/connection/ws/handshake_key.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/auxiliary/base64.hpp"

namespace {

using orvi::connection::ws::is_valid_handshake_key;

struct key_case {
    const char* name;
    std::string key;
    bool valid;
};

TEST(handshake_key_test, only_the_base64_text_of_16_bytes_is_a_key)
{
    // The NUL case builds its string with an explicit length of 24, so the embedded NUL stays in
    // the key instead of ending the literal.
    const std::vector<key_case> cases = {
        {"the example key of the protocol", "dGhlIHNhbXBsZSBub25jZQ==", true},
        {"16 zero bytes", "AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"16 bytes of 0xff", "/////////////////////w==", true},
        {"too short", "abc", false},
        {"empty", "", false},
        {"without padding", "dGhlIHNhbXBsZSBub25jZQ", false},
        {"17 bytes", "dGhlIHNhbXBsZSBub25jZSE=", false},
        {"15 bytes", "dGhlIHNhbXBsZSBub25j", false},
        {"padding bits not zero", "dGhlIHNhbXBsZSBub25jZR==", false},
        {"a character outside base64", "dGhlIHNhbXBsZSBub25j*Q==", false},
        {"URL-safe alphabet", "dGhlIHNhbXBsZSBub25j-Q==", false},
        {"a space inside", "dGhlIHNhbXBsZSBub25j Q==", false},
        {"a trailing space", "dGhlIHNhbXBsZSBub25jZQ== ", false},
        {"a NUL inside", std::string("dGhlIHNhbXBsZSBub25j\0Q==", 24), false},
    };
    for (const auto& c : cases) {
        // The case name is the trace, so a failure names the case that broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_handshake_key(c.key), c.valid);
    }
}

TEST(handshake_key_test, every_16_bytes_encoded_make_a_key)
{
    // Each input is fifteen bytes of b and a last byte of 255 - b. Every byte value appears in
    // both positions, and the last byte never equals the others.
    for (int b = 0; b < 256; ++b) {
        std::string bytes(16, static_cast<char>(b));
        bytes[15] = static_cast<char>(255 - b);
        const auto key = orvi::auxiliary::base64_encode(bytes);
        EXPECT_TRUE(is_valid_handshake_key(key)) << key;
        // One extra byte makes 17 bytes, whose encoding must be rejected.
        EXPECT_FALSE(is_valid_handshake_key(orvi::auxiliary::base64_encode(bytes + "x"))) << key;
    }
}

} // namespace
