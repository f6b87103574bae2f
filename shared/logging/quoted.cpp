#include "shared/logging/quoted.hpp"

#include <algorithm>

#include "shared/logging/escaped.hpp"

namespace orvi::logging {

std::size_t character_start(std::string_view text, std::size_t n)
{
    for (int back = 0; back < 3 && n > 0 && n < text.size(); ++back) {
        if ((static_cast<unsigned char>(text[n]) & 0xc0) != 0x80) {
            break;
        }
        --n;
    }
    return n;
}

std::string quoted(std::string_view text)
{
    std::string out;
    append_quoted(out, text);
    return out;
}

void append_quoted(std::string& out, std::string_view text)
{
    const auto start = out.size();
    // Escaping only lengthens, so the first quote_limit bytes are the most
    // that can fit; fewer when escapes take room.
    auto n = character_start(text, std::min(text.size(), quote_limit));
    for (;;) {
        out.resize(start);
        append_escaped(out, text.substr(0, n));
        const auto size = out.size() - start;
        if (size <= quote_limit) {
            break;
        }
        // Each escape is at most four bytes per byte of text: shrink in
        // proportion, by one byte at least.
        const auto fewer = std::min(n - 1, n * quote_limit / size);
        n = character_start(text, fewer);
    }
    if (n < text.size()) {
        out += "... ";
        out += length_only(text);
    }
}

} // namespace orvi::logging
