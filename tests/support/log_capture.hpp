#pragma once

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
    // True when some message contains the text.
    bool contains_text(const std::string& text) const;
    void clear();

    struct state;

private:
    std::shared_ptr<state> state_;
    std::shared_ptr<void> sink_;
};

} // namespace orvi::test
