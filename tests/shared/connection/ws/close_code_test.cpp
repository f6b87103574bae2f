/*
 * Checks is_valid_close_code over every 16-bit value using a table of contiguous ranges, each with
 * the verdict expected for all the codes inside it. The ranges run from 0 to 65535 without gaps or
 * overlaps.
 */
#include "shared/connection/ws/close_code.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvi::connection::ws::is_valid_close_code;

struct code_range {
    std::uint16_t first;
    std::uint16_t last;
    bool valid;
};

TEST(close_code_test, a_peer_may_send_only_the_defined_and_the_application_codes)
{
    const std::vector<code_range> ranges = {
        {0, 999, false},      {1000, 1003, true},   {1004, 1006, false}, {1007, 1014, true},
        {1015, 1015, false},  {1016, 2999, false},  {3000, 4999, true},  {5000, 65535, false},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(std::to_string(r.first) + " to " + std::to_string(r.last));
        // The counter is unsigned, not uint16_t, so the loop ending at 65535 stops instead of
        // wrapping to 0.
        for (unsigned code = r.first; code <= r.last; ++code) {
            ASSERT_EQ(is_valid_close_code(static_cast<std::uint16_t>(code)), r.valid) << code;
        }
    }
}

} // namespace
