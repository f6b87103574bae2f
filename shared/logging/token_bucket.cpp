#include "shared/logging/token_bucket.hpp"

#include <utility>

namespace orvi::logging {

token_bucket::token_bucket(std::uint64_t capacity, clock::duration interval, clock::time_point now)
    : capacity_(capacity)
    , interval_(interval.count() > 0 ? interval : clock::duration(1))
    , tokens_(capacity)
    , refilled_(now)
{
}

void token_bucket::refill(clock::time_point now)
{
    if (now <= refilled_) {
        return;
    }
    const auto earned = static_cast<std::uint64_t>((now - refilled_) / interval_);
    if (earned >= capacity_ - tokens_) {
        tokens_ = capacity_;
        refilled_ = now;
    } else {
        tokens_ += earned;
        refilled_ += static_cast<clock::duration::rep>(earned) * interval_;
    }
}

bool token_bucket::admit(std::uint64_t cost, std::uint64_t& held, clock::time_point now)
{
    refill(now);
    if (tokens_ < cost) {
        ++held_;
        return false;
    }
    tokens_ -= cost;
    held = std::exchange(held_, 0);
    return true;
}

bool token_bucket::idle(clock::time_point now)
{
    refill(now);
    return tokens_ == capacity_ && held_ == 0;
}

token_bucket::clock::time_point token_bucket::ready_at(std::uint64_t cost) const
{
    if (tokens_ >= cost) {
        return refilled_;
    }
    return refilled_ + static_cast<clock::duration::rep>(cost - tokens_) * interval_;
}

} // namespace orvi::logging
