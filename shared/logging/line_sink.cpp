#include "shared/logging/line_sink.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/platform/append_file.hpp"
#include "shared/platform/data_folder.hpp"

namespace orvi::logging {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using boost::posix_time::ptime;

namespace {

const char* const file_prefix = "VPN_Client_";
const char* const file_suffix = ".log";

void append_digits(std::string& out, long value, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < static_cast<int>(sizeof(digits)));
    for (int pad = n; pad < width; ++pad) {
        out += '0';
    }
    while (n > 0) {
        out += digits[--n];
    }
}

// "YYYY-MM-DD"
void append_date(std::string& out, const boost::gregorian::date& date)
{
    const auto ymd = date.year_month_day();
    append_digits(out, ymd.year, 4);
    out += '-';
    append_digits(out, ymd.month, 2);
    out += '-';
    append_digits(out, ymd.day, 2);
}

// "YYYY-MM-DD HH:MM:SS.ffffff"; the text up to the seconds is kept per thread
// and made again only when the second changes.
void append_time(std::string& out, const ptime& at)
{
    if (at.is_special()) {
        return;
    }
    // Plain arrays: lines logged while the thread's objects are destroyed
    // at its exit still find them.
    thread_local long long cached_second = -1;
    thread_local char cached_text[32];
    thread_local std::size_t cached_size = 0;
    const auto date = at.date();
    const auto time = at.time_of_day();
    const long long second = static_cast<long long>(date.day_number()) * 86400 + time.hours() * 3600
                             + time.minutes() * 60 + time.seconds();
    if (second != cached_second) {
        std::string text;
        append_date(text, date);
        text += ' ';
        append_digits(text, static_cast<long>(time.hours()), 2);
        text += ':';
        append_digits(text, static_cast<long>(time.minutes()), 2);
        text += ':';
        append_digits(text, static_cast<long>(time.seconds()), 2);
        cached_size = std::min(text.size(), sizeof(cached_text));
        text.copy(cached_text, cached_size);
        cached_second = second;
    }
    out.append(cached_text, cached_size);
    out += '.';
    append_digits(out, static_cast<long>(time.fractional_seconds()),
                  boost::posix_time::time_duration::num_fractional_digits());
}

// The library's own text of a thread's identifier, made once per thread.
void append_thread(std::string& out, const boost::log::attributes::current_thread_id::value_type& id)
{
    thread_local boost::log::attributes::current_thread_id::value_type cached_id;
    thread_local char cached_text[48];
    thread_local std::size_t cached_size = 0;
    if (cached_size == 0 || !(cached_id == id)) {
        std::ostringstream text;
        text << id;
        const auto made = text.str();
        cached_size = std::min(made.size(), sizeof(cached_text));
        made.copy(cached_text, cached_size);
        cached_id = id;
    }
    out.append(cached_text, cached_size);
}

std::string file_name(long day, unsigned long long counter)
{
    std::string name = file_prefix;
    append_date(name, boost::gregorian::date(static_cast<boost::gregorian::date::date_int_type>(day)));
    name += '.';
    name += std::to_string(counter);
    name += file_suffix;
    return name;
}

long today()
{
    return static_cast<long>(boost::gregorian::day_clock::local_day().day_number());
}

// The decimal digits at the front of text, taken off it.
std::string_view take_digits(std::string_view& text)
{
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
        ++n;
    }
    const auto digits = text.substr(0, n);
    text.remove_prefix(n);
    return digits;
}

bool take(std::string_view& text, std::string_view expected)
{
    if (text.substr(0, expected.size()) != expected) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// Whether name is a log file's, VPN_Client_YYYY-MM-DD.<counter>.log (decimal
// digits only); its counter's digits in counter when it is.
bool is_log_file_name(std::string_view name, std::string_view& counter)
{
    if (!take(name, file_prefix) || take_digits(name).size() != 4 || !take(name, "-")
        || take_digits(name).size() != 2 || !take(name, "-") || take_digits(name).size() != 2 || !take(name, ".")) {
        return false;
    }
    counter = take_digits(name);
    return !counter.empty() && name == file_suffix;
}

} // namespace

std::array<std::string, 6> severity_texts(const std::string& directive)
{
    std::array<std::string, 6> texts;
    for (int level = severity_level::trace; level <= severity_level::fatal; ++level) {
        texts[static_cast<std::size_t>(level)] = (boost::format(directive) % static_cast<severity_level>(level)).str();
    }
    return texts;
}

line_sink::line_sink(const fs::path& folder, unsigned long long rotation_size, unsigned max_files, int console,
                     std::string heading)
    : folder_(folder)
    , rotation_size_(rotation_size)
    , max_files_(max_files)
    , console_(console)
    , heading_(std::move(heading))
    , severities_(severity_texts("%|-10|"))
{
    if (!folder_.empty()) {
        keep_files_found();
    }
    flusher_ = std::thread([this] { write_late(); });
}

// The files of earlier runs, oldest first; the counter goes on after theirs.
void line_sink::keep_files_found()
{
    std::vector<std::pair<std::time_t, fs::path>> found;
    boost::system::error_code ec;
    for (fs::directory_iterator entry(folder_, ec), end; !ec && entry != end; entry.increment(ec)) {
        const auto file = entry->path().filename().string();
        std::string_view counter;
        boost::system::error_code stat_ec;
        if (is_log_file_name(file, counter) && fs::is_regular_file(entry->symlink_status(stat_ec))) {
            const auto modified = fs::last_write_time(entry->path(), stat_ec);
            found.emplace_back(stat_ec ? 0 : modified, entry->path());
            try {
                counter_ = std::max(counter_, std::stoull(std::string(counter)) + 1);
            } catch (const std::out_of_range&) {
            }
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& file : found) {
        kept_.push_back(std::move(file.second));
    }
}

line_sink::~line_sink()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    batch_begun_.notify_one();
    flusher_.join();
    std::lock_guard lock(mutex_);
    write_batch();
    close_file();
}

void line_sink::consume(const boost::log::record_view& record)
{
    std::string line;
    line.reserve(256);
    const auto at = boost::log::extract<ptime>("TimeStamp", record);
    line += '[';
    if (at) {
        append_time(line, *at);
    }
    line += "] [";
    if (const auto id = boost::log::extract<boost::log::attributes::current_thread_id::value_type>("ThreadID", record)) {
        append_thread(line, *id);
    }
    line += "] [";
    const auto head = line.size();
    // A line without a level is not held back either.
    bool at_once = true;
    if (const auto level = boost::log::extract<severity_level>("Severity", record)) {
        const auto index = static_cast<std::size_t>(*level);
        if (index < severities_.size()) {
            line += severities_[index];
        }
        at_once = *level >= severity_level::warning;
    }
    line += "] ";
    if (const auto message = record[boost::log::expressions::smessage]) {
        append_bounded(line, *message);
    }
    line += '\n';

    std::unique_lock lock(mutex_);
    if (!folder_.empty()) {
        const auto day = at && !at->is_special() ? static_cast<long>(at->date().day_number()) : today();
        prepare_file(line.size(), day, std::string_view(line).substr(0, head));
        written_ += line.size();
    }
    const bool begun = batch_.empty();
    batch_ += line;
    if (at_once || batch_.size() >= batch_limit) {
        return write_batch();
    }
    if (begun) {
        due_ = std::chrono::steady_clock::now() + batch_delay;
        lock.unlock();
        batch_begun_.notify_one();
    }
}

void line_sink::flush()
{
    std::lock_guard lock(mutex_);
    write_batch();
}

// The message, cut so that the line with its end stays within line_limit.
void line_sink::append_bounded(std::string& line, const std::string& message) const
{
    const auto room = line_limit - 1 - std::min(line.size(), line_limit - 1);
    if (message.size() <= room) {
        line += message;
        return;
    }
    const auto marker = "... " + length_only(message);
    const auto kept = character_start(message, room - std::min(room, marker.size()));
    line.append(message, 0, kept);
    line += marker;
}

void line_sink::prepare_file(std::size_t size, long day, std::string_view head)
{
    if (file_.is_open() && (written_ + size >= rotation_size_ || day > day_)) {
        write_batch();
        close_file();
    }
    if (file_.is_open()) {
        return;
    }
    // Lines held while no file was open go to the console only.
    write_batch();
    const auto previous = file_path_.filename().string();
    const bool later = opened_;
    open_file(day);
    if (later && file_.is_open() && !heading_.empty()) {
        // The time and thread of the line that begins the file.
        std::string first(head);
        first += severities_[static_cast<std::size_t>(severity_level::info)];
        first += "] ";
        append_bounded(first, heading_ + " (continued from " + previous + ")");
        first += '\n';
        written_ += first.size();
        file_.append(first.data(), first.size());
    }
}

void line_sink::write_batch()
{
    if (batch_.empty()) {
        return;
    }
    if (file_.is_open()) {
        file_.append(batch_.data(), batch_.size());
    }
    if (console_ >= 0) {
        orvi::platform::write_descriptor(console_, batch_.data(), batch_.size());
    }
    batch_.clear();
}

void line_sink::write_late()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (batch_.empty()) {
            batch_begun_.wait(lock);
        } else if (std::chrono::steady_clock::now() < due_) {
            batch_begun_.wait_until(lock, due_);
        } else {
            write_batch();
        }
    }
}

void line_sink::open_file(long day)
{
    boost::system::error_code ec;
    if (!fs::is_directory(folder_, ec)) {
        orvi::platform::secure_folder(folder_, ec);
    }
    file_path_ = folder_ / file_name(day, counter_);
    file_.open(file_path_, ec);
    if (ec) {
        return;
    }
    ++counter_;
    opened_ = true;
    day_ = day;
    written_ = 0;
}

void line_sink::close_file()
{
    if (!file_.is_open()) {
        return;
    }
    file_.close();
    kept_.push_back(file_path_);
    while (kept_.size() > max_files_) {
        boost::system::error_code ec;
        fs::remove(kept_.front(), ec);
        kept_.pop_front();
    }
}

} // namespace orvi::logging
