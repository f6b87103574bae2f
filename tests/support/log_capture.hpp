#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/log/trivial.hpp>

namespace orvi::test {

struct log_record {
    boost::log::trivial::severity_level severity;
    std::string message;
};

// Records every log record that reaches the logging core while it lives.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<log_record> records() const;
    std::vector<std::string> messages() const;
    // True when a record with exactly this message (and severity, if given) was logged.
    bool contains(const std::string& message) const;
    bool contains(boost::log::trivial::severity_level severity, const std::string& message) const;
    // Waits until a record with exactly this message and severity is logged
    // (one logged already counts), or until the deadline; true when it was.
    // For a line that another thread writes after the call the test made.
    bool wait_for(boost::log::trivial::severity_level severity, const std::string& message,
                  std::chrono::steady_clock::time_point deadline) const;
    // The same for a record whose message contains the text.
    bool wait_for_text(const std::string& text, std::chrono::steady_clock::time_point deadline) const;
    // True when some message contains the text.
    bool contains_text(const std::string& text) const;
    void clear();

    struct state;

private:
    bool wait_until(const std::function<bool(const log_record&)>& match,
                    std::chrono::steady_clock::time_point deadline) const;

    std::shared_ptr<state> state_;
    std::shared_ptr<void> sink_;
};

} // namespace orvi::test
