#include "shared/logging/unsafe_character.hpp"

namespace orvi::logging {

bool has_unsafe_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const auto length = utf8_sequence(text, i, c);
        if (length != 0 && is_unsafe_character(c)) {
            return true;
        }
        i += length == 0 ? 1 : length;
    }
    return false;
}

} // namespace orvi::logging
