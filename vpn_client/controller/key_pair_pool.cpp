#include "vpn_client/controller/key_pair_pool.hpp"

#include <exception>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/thread_priority.hpp"

namespace velmo::controller {

key_pair_pool::key_pair_pool(int bits)
    : key_pair_pool([bits](const std::function<bool()>& stopping) { return make_rsa_key_pair(bits, stopping); })
{
}

key_pair_pool::key_pair_pool(maker make) : make_(std::move(make)), thread_([this] { run(); }) {}

key_pair_pool::~key_pair_pool()
{
    stop();
}

std::unique_ptr<rsa_key_pair> key_pair_pool::take()
{
    std::unique_ptr<rsa_key_pair> pair;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pair = std::move(ready_);
        paused_ = false;
    }
    changed_.notify_one();
    return pair;
}

bool key_pair_pool::ready()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_ != nullptr;
}

bool key_pair_pool::paused()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return paused_;
}

void key_pair_pool::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        ready_.reset();
    }
    changed_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void key_pair_pool::run()
{
    if (!orvi::platform::lower_thread_priority()) {
        BOOST_LOG_TRIVIAL(debug) << "[crypto] key pairs made ahead at normal priority";
    }
    const std::function<bool()> stopping = [this] { return stopping_.load(); };
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || (!ready_ && !paused_); });
        if (stopping_) {
            return;
        }
        lock.unlock();
        std::unique_ptr<rsa_key_pair> made;
        std::string failure;
        try {
            made = std::make_unique<rsa_key_pair>(make_(stopping));
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown exception";
        }
        lock.lock();
        if (stopping_) {
            return;
        }
        if (made) {
            ready_ = std::move(made);
            failure_logged_ = false;
            continue;
        }
        paused_ = true;
        if (!failure_logged_) {
            failure_logged_ = true;
            BOOST_LOG_TRIVIAL(warning) << "[crypto] key pair made ahead failed: " << orvi::logging::escaped(failure)
                                       << "; a connect makes its own";
        }
    }
}

} // namespace velmo::controller
