/*
 * Captures log records in memory by adding a synchronous Boost.Log sink. Its backend copies each
 * record's severity and message into a state it shares with the log_capture. The constructor adds
 * the sink, and a custom deleter on sink_ removes it when the object goes away. Queries copy the
 * record list under the mutex, and the wait functions block on a condition variable that the
 * backend notifies after each record.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

namespace orvi::test {

namespace logging = boost::log;
using boost::log::trivial::severity_level;

struct log_capture::state {
    mutable std::mutex mutex;
    std::condition_variable logged;
    std::vector<log_record> records;
};

namespace {

// With synchronized_feeding, the frontend serialises calls to consume across logging threads.
class capture_backend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
public:
    explicit capture_backend(std::shared_ptr<log_capture::state> state) : state_(std::move(state)) {}

    void consume(const logging::record_view& record)
    {
        // A record without a Severity attribute counts as trace, and one without a string Message
        // gets an empty message.
        log_record entry{severity_level::trace, {}};
        if (auto severity = logging::extract<severity_level>("Severity", record)) {
            entry.severity = *severity;
        }
        if (auto message = logging::extract<std::string>("Message", record)) {
            entry.message = *message;
        }
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->records.push_back(std::move(entry));
        }
        state_->logged.notify_all();
    }

private:
    std::shared_ptr<log_capture::state> state_;
};

using capture_sink = logging::sinks::synchronous_sink<capture_backend>;

} // namespace

log_capture::log_capture() : state_(std::make_shared<state>())
{
    // Boost.Log takes boost::shared_ptr, hence boost::make_shared here.
    auto sink = boost::make_shared<capture_sink>(boost::make_shared<capture_backend>(state_));
    logging::core::get()->add_sink(sink);
    // A null shared_ptr whose deleter removes the sink: the deleter still runs when sink_ is
    // destroyed. Since sink_ is declared after state_, the sink goes before the state, and the
    // backend's own reference keeps the state valid meanwhile.
    sink_ = std::shared_ptr<void>(nullptr, [sink](void*) { logging::core::get()->remove_sink(sink); });
}

log_capture::~log_capture() = default;

// Returns a copy, so callers iterate without holding the lock while other threads log.
std::vector<log_record> log_capture::records() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
}

std::vector<std::string> log_capture::messages() const
{
    std::vector<std::string> out;
    for (const auto& r : records()) {
        out.push_back(r.message);
    }
    return out;
}

bool log_capture::contains(const std::string& message) const
{
    for (const auto& r : records()) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

bool log_capture::contains(severity_level severity, const std::string& message) const
{
    for (const auto& r : records()) {
        if (r.severity == severity && r.message == message) {
            return true;
        }
    }
    return false;
}

bool log_capture::wait_until(const std::function<bool(const log_record&)>& match,
                             std::chrono::steady_clock::time_point deadline) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The predicate runs under the lock over all records, so a match logged before the call counts
    // at once.
    return state_->logged.wait_until(lock, deadline, [&] {
        return std::any_of(state_->records.begin(), state_->records.end(), match);
    });
}

bool log_capture::wait_for(severity_level severity, const std::string& message,
                           std::chrono::steady_clock::time_point deadline) const
{
    return wait_until([&](const log_record& r) { return r.severity == severity && r.message == message; },
                      deadline);
}

bool log_capture::wait_for_text(const std::string& text, std::chrono::steady_clock::time_point deadline) const
{
    // An empty text is found in every message, so it matches as soon as any record exists.
    return wait_until([&](const log_record& r) { return r.message.find(text) != std::string::npos; }, deadline);
}

bool log_capture::contains_text(const std::string& text) const
{
    for (const auto& r : records()) {
        if (r.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Waits started after this see only records logged afterwards.
    state_->records.clear();
}

} // namespace orvi::test
