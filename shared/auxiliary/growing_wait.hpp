#pragma once

#include <algorithm>
#include <chrono>

namespace orvi::auxiliary {

// How long a failed try is left before the next: first, then twice the wait
// before at each failure, up to limit.
struct retry_waits {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds limit{60000};
};

// Spaces the tries of something that keeps failing (a file on a full disk, a
// folder that cannot be made), so that a failure costs one try a wait, not
// one at every call. Not locked: its owner's lock guards it.
class growing_wait {
public:
    using clock = std::chrono::steady_clock;

    explicit growing_wait(retry_waits waits = {})
        : waits_(waits)
    {
    }

    // True when a try may be made at now.
    bool due(clock::time_point now) const { return now >= next_; }
    // The try made at now failed: the next waits longer than the last.
    void failed(clock::time_point now)
    {
        wait_ = wait_.count() == 0 ? waits_.first : std::min(wait_ * 2, waits_.limit);
        next_ = now + wait_;
    }
    // The try succeeded, or one is due at once whatever failed before.
    void reset()
    {
        wait_ = std::chrono::milliseconds(0);
        next_ = clock::time_point();
    }

private:
    retry_waits waits_;
    std::chrono::milliseconds wait_{0};
    clock::time_point next_;
};

} // namespace orvi::auxiliary
