#pragma once

#include <chrono>
#include <cstdint>

namespace orvi::logging {

// What lets log lines through at a bounded rate: tokens come back one per
// interval up to capacity, a line takes its cost in tokens, and the lines
// that found too few are counted, so that the next line let through can say
// how many were held back before it.
class token_bucket {
public:
    using clock = std::chrono::steady_clock;

    // Full at now.
    token_bucket(std::uint64_t capacity, clock::duration interval, clock::time_point now);

    // True, with cost taken, when cost tokens are there at now; held is then
    // the number of lines held back since the last one let through. False,
    // with the line counted, otherwise.
    bool admit(std::uint64_t cost, std::uint64_t& held, clock::time_point now);

    std::uint64_t capacity() const { return capacity_; }
    // Lines held back since the last one let through.
    std::uint64_t held() const { return held_; }
    // True when the bucket is full at now and nothing is held back.
    bool idle(clock::time_point now);
    // When cost tokens will be there (now or earlier when they are).
    clock::time_point ready_at(std::uint64_t cost) const;

private:
    void refill(clock::time_point now);

    std::uint64_t capacity_;
    clock::duration interval_;
    std::uint64_t tokens_;
    clock::time_point refilled_;
    std::uint64_t held_ = 0;
};

} // namespace orvi::logging
