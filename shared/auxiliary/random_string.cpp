#include "shared/auxiliary/random_string.hpp"

#include <array>
#include <climits>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace orvi::auxiliary {

namespace {

constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t alphabet_size = sizeof(alphabet) - 1;
// Bytes at or above this would favour the first characters; they are drawn again.
constexpr unsigned limit = 256 / alphabet_size * alphabet_size;

void openssl_bytes(unsigned char* buffer, std::size_t size)
{
    while (size > 0) {
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(buffer, chunk) != 1) {
            const unsigned long code = ERR_get_error();
            char reason[256] = "unknown error";
            if (code != 0) {
                ERR_error_string_n(code, reason, sizeof(reason));
            }
            throw std::runtime_error(std::string("random source failed: ") + reason);
        }
        buffer += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

} // namespace

std::string detail::random_string(std::size_t length, const byte_source& source)
{
    static_assert(alphabet_size == 62, "digits and ASCII letters");
    std::string text;
    text.reserve(length);
    std::array<unsigned char, 64> bytes{};
    while (text.size() < length) {
        source(bytes.data(), bytes.size());
        for (const unsigned char b : bytes) {
            if (b < limit && text.size() < length) {
                text += alphabet[b % alphabet_size];
            }
        }
    }
    return text;
}

std::string random_string(std::size_t length)
{
    return detail::random_string(length, openssl_bytes);
}

} // namespace orvi::auxiliary
