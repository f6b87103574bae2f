#include "shared/logging/unsafe_character.hpp"

namespace orvi::logging {

bool has_unsafe_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (unsafe_character_size(text, i) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace orvi::logging
