#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/logging/token_bucket.hpp"

namespace orvi::logging {

// Lets lines of one kind through at a small rate and counts the rest, so that
// a flood of the same line (failed handshakes, access lines with the same
// status) cannot rotate the earlier log out of its files within minutes. A
// kind may write burst lines at once, then one more per interval; the line
// that is written names how many of its kind were held back before it. At
// most kind_limit kinds are told apart; further ones share one count. A line
// it lets through still counts against the budget of outside input
// (line_budget), like every line a client causes.
class repeat_limit {
public:
    using clock = token_bucket::clock;
    static constexpr unsigned burst = 20;
    static constexpr std::chrono::milliseconds interval{1000};
    static constexpr std::size_t kind_limit = 32;

    // True when a line of kind may be written at now; held is then the number
    // of lines of that kind held back since the last one written.
    bool admit(std::string_view kind, std::uint64_t& held, clock::time_point now = clock::now());

    // The limit of the process's lines that clients can repeat.
    static repeat_limit& clients();

private:
    std::mutex mutex_;
    std::map<std::string, token_bucket, std::less<>> kinds_;
};

// The kind of a failure line: what failed and the error's category and value.
std::string error_kind(std::string_view what, const boost::system::error_code& error);

// " (N similar lines not written)" when held is not 0.
void append_held(boost::log::record_ostream& stream, std::uint64_t held);

// Logs the text that message() gives at level as a line of kind under
// repeat_limit::clients(): not at all while lines of kind are held back, else
// with the count of those held back after it. The limit is asked, and the
// text made, only when a record of level would be taken.
template <typename Message>
void log_repeated(boost::log::trivial::severity_level level, std::string_view kind, const Message& message)
{
    auto& logger = boost::log::trivial::logger::get();
    auto record = logger.open_record(boost::log::keywords::severity = level);
    std::uint64_t held = 0;
    if (!record || !repeat_limit::clients().admit(kind, held)) {
        return;
    }
    boost::log::record_ostream stream(record);
    stream << message();
    append_held(stream, held);
    stream.flush();
    logger.push_record(std::move(record));
}

} // namespace orvi::logging
