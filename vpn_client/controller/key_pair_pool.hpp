#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "vpn_client/controller/key_pair.hpp"

namespace velmo::controller {

// One key pair made ahead of time, so that a connect need not wait for it.
// A thread of its own, at the lowest priority, makes a pair after
// construction and again after each take; a pair is handed out once. A
// failure is logged once (until a pair is made again) and the next attempt
// waits for the next take, so a failing generator costs one attempt per
// take at most.
class key_pair_pool {
public:
    // Makes one pair; gives up (throwing) once stopping answers true.
    using maker = std::function<rsa_key_pair(const std::function<bool()>& stopping)>;

    // Pairs of the given size from make_rsa_key_pair.
    explicit key_pair_pool(int bits);
    explicit key_pair_pool(maker make);
    ~key_pair_pool();
    key_pair_pool(const key_pair_pool&) = delete;
    key_pair_pool& operator=(const key_pair_pool&) = delete;

    // The pair made ahead, or none when it is not ready yet; either way the
    // next one is started.
    std::unique_ptr<rsa_key_pair> take();

    // True while a pair waits.
    bool ready();

    // True while a failed attempt waits for the next take.
    bool paused();

    // Ends a generation in progress and joins the thread; the pair that
    // waits is destroyed. Calling it again does nothing.
    void stop();

private:
    void run();

    maker make_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<rsa_key_pair> ready_;
    // Set by a failed attempt, cleared by a take.
    bool paused_ = false;
    bool failure_logged_ = false;
    std::thread thread_;
};

} // namespace velmo::controller
