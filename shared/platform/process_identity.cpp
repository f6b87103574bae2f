/*
 * Validates boot identity text and ends a single process through the batch call end_processes.
 */
#include "shared/platform/process_identity.hpp"

namespace orvi::platform {

bool is_boot_identity(const std::string& text)
{
    // Takes only 36 characters of lowercase hex, with dashes at 8, 13, 18 and 23 (the 8-4-4-4-12
    // UUID layout); uppercase fails.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

process_end end_process(const process_identity& process, std::chrono::milliseconds wait, std::error_code& ec)
{
    // A batch of one, whose only result gives both the error and the outcome.
    auto ending = end_processes({process}, wait).front();
    ec = ending.ec;
    return ending.end;
}

} // namespace orvi::platform
