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
#include <boost/log/detail/thread_id.hpp>
#include <boost/log/expressions/message.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/logging/outside_input.hpp"
#include "shared/logging/quoted.hpp"
#include "shared/platform/append_file.hpp"
#include "shared/platform/data_folder.hpp"

namespace orvi::logging {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using boost::posix_time::ptime;

namespace {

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

long today()
{
    return static_cast<long>(boost::gregorian::day_clock::local_day().day_number());
}

// "[time] [thread] [" of now and this thread, for a line that no record made.
std::string head_now()
{
    std::string head = "[";
    append_time(head, boost::posix_time::microsec_clock::local_time());
    head += "] [";
    append_thread(head, boost::log::aux::this_thread::get_id());
    head += "] [";
    return head;
}

// One token per byte, at bytes_per_second.
std::chrono::steady_clock::duration byte_interval(unsigned long long bytes_per_second)
{
    const std::chrono::nanoseconds second = std::chrono::seconds(1);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        second / static_cast<std::chrono::nanoseconds::rep>(std::max(bytes_per_second, 1ULL)));
}

// The folder itself, made with secure_folder when no folder is there (a
// link is not followed); none without a folder.
line_sink::folder_source made_folder(const fs::path& folder)
{
    if (folder.empty()) {
        return {};
    }
    return [folder] {
        boost::system::error_code ec;
        if (fs::symlink_status(folder, ec).type() != fs::directory_file) {
            orvi::platform::secure_folder(folder, ec);
        }
        return ec ? fs::path() : folder;
    };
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
                     std::string heading, budget outside_budget, retry_waits retry)
    : line_sink(folder, made_folder(folder), rotation_size, max_files, console, std::move(heading), outside_budget,
                retry)
{
}

line_sink::line_sink(const fs::path& folder, folder_source take, unsigned long long rotation_size,
                     unsigned max_files, int console, std::string heading, budget outside_budget, retry_waits retry)
    : take_(std::move(take))
    , rotation_size_(rotation_size)
    , console_(console)
    , heading_(std::move(heading))
    , severities_(severity_texts("%|-10|"))
    , files_(max_files)
    , tries_(retry)
{
    // A folder given that cannot be taken counts as a file that failed to open.
    if (!folder.empty() && !take_files(folder)) {
        ++failed_opens_;
        tries_.failed(clock::now());
    }
    if (outside_budget.bytes_per_second != 0) {
        budget_.emplace(std::max(outside_budget.burst, static_cast<unsigned long long>(line_limit)),
                        byte_interval(outside_budget.bytes_per_second), clock::now());
    }
    flusher_ = std::thread([this] { write_late(); });
}

bool line_sink::take_files(const fs::path& folder)
{
    std::vector<std::string> removed;
    const bool taken = files_.take(folder, removed);
    note(removed);
    return taken;
}

void line_sink::note(const std::vector<std::string>& texts)
{
    for (const auto& text : texts) {
        notes_ += line_of(head_now(), severity_level::info, "[logger] " + text);
    }
}

void line_sink::stop()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    batch_begun_.notify_one();
    if (flusher_.joinable()) {
        flusher_.join();
    }
}

line_sink::~line_sink()
{
    stop();
    std::lock_guard lock(mutex_);
    // The last lines get a try whatever failed before.
    tries_.reset();
    if (budget_ && budget_->held() != 0) {
        // The last count goes whatever the budget says.
        std::uint64_t held = 0;
        const auto head = head_now();
        const auto note = held_line(head);
        budget_->admit(0, held, clock::now());
        add(note, head.size(), today(), true);
    }
    write_batch();
    // The count of the lines lost goes to a file whatever failed before.
    if (lost_ != 0 && !file_.is_open() && files_.taken()) {
        prepare_file(0, today(), head_now());
    }
    if (lost_ != 0 && file_.is_open()) {
        write_file(std::string());
    }
    close_file(false);
    if (lost_ != 0 && console_ >= 0) {
        // No file took it.
        const auto count = lost_line();
        orvi::platform::write_descriptor(console_, count.data(), count.size());
    }
}

void line_sink::consume(const boost::log::record_view& record)
{
    const bool attributed = budget_ && outside_input::active();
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

    const auto day = at && !at->is_special() ? static_cast<long>(at->date().day_number()) : today();
    std::unique_lock lock(mutex_);
    if (attributed && !spend(line.size(), std::string_view(line).substr(0, head), day)) {
        // The flusher writes the count if nothing else comes.
        const bool first = budget_->held() == 1;
        lock.unlock();
        if (first) {
            batch_begun_.notify_one();
        }
        return;
    }
    if (add(line, head, day, at_once)) {
        lock.unlock();
        batch_begun_.notify_one();
    }
}

bool line_sink::add(const std::string& line, std::size_t head, long day, bool at_once)
{
    if (files_.taken() || take_) {
        prepare_file(line.size(), day, std::string_view(line).substr(0, head));
        if (file_.is_open()) {
            written_ += line.size();
        } else {
            count_lost(1, "none could be opened");
        }
    }
    const bool begun = batch_.empty();
    batch_ += line;
    if (at_once || batch_.size() >= batch_limit) {
        write_batch();
        return false;
    }
    if (begun) {
        due_ = clock::now() + batch_delay;
    }
    return begun;
}

bool line_sink::spend(std::size_t size, std::string_view head, long day)
{
    std::string made;
    if (head.empty()) {
        made = head_now();
        head = made;
    }
    std::string note;
    if (budget_->held() != 0) {
        note = held_line(head);
    }
    std::uint64_t held = 0;
    if (!budget_->admit(size + note.size(), held, clock::now())) {
        return false;
    }
    if (!note.empty()) {
        add(note, head.size(), day, true);
    }
    return true;
}

std::string line_sink::line_of(std::string_view head, severity_level level, const std::string& message) const
{
    std::string line(head);
    line += severities_[static_cast<std::size_t>(level)];
    line += "] ";
    append_bounded(line, message);
    line += '\n';
    return line;
}

std::string line_sink::held_line(std::string_view head) const
{
    const auto held = budget_->held();
    return line_of(head, severity_level::warning,
                   "[logger] " + std::to_string(held) + (held == 1 ? " line" : " lines")
                       + " caused by outside input held back (over its log budget)");
}

unsigned long long line_sink::failed_opens()
{
    std::lock_guard lock(mutex_);
    return failed_opens_;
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
        // A file that owes the rest of a line is kept until it has it.
        if (owed_.empty()) {
            close_file(true);
        }
    }
    if (file_.is_open()) {
        return;
    }
    // Lines held while no file was open go to the console only.
    write_batch();
    const auto now = clock::now();
    if (!tries_.due(now)) {
        return;
    }
    if (!files_.taken()) {
        if (take_ && !take_wanted_ && !taking_) {
            take_wanted_ = true;
            batch_begun_.notify_one();
        }
        return;
    }
    const auto previous = previous_;
    const bool later = opened_;
    open_file(day);
    if (!file_.is_open()) {
        ++failed_opens_;
        tries_.failed(now);
        return;
    }
    tries_.reset();
    // The time and thread of the line that begins the file.
    if (later && !heading_.empty()) {
        owed_ = line_of(head, severity_level::info, heading_ + " (continued from " + previous + ")");
    }
    // Then what was removed of the files found or rotated away.
    std::string notes;
    notes.swap(notes_);
    written_ += notes.size();
    write_file(notes);
}

void line_sink::write_batch()
{
    if (batch_.empty()) {
        return;
    }
    if (file_.is_open()) {
        write_file(batch_);
    }
    if (console_ >= 0) {
        orvi::platform::write_descriptor(console_, batch_.data(), batch_.size());
    }
    batch_.clear();
}

void line_sink::write_file(const std::string& lines)
{
    // From here on written_ counts what the file really takes.
    written_ -= std::min<unsigned long long>(written_, lines.size());
    const auto give = [this](const std::string& text) {
        const auto taken = file_.append(text.data(), text.size(), write_error_);
        const auto end = taken == 0 ? std::string::npos : text.rfind('\n', taken - 1);
        if (end != std::string::npos) {
            line_end_ = written_ + end + 1;
        }
        written_ += taken;
        return taken;
    };
    const auto now = clock::now();
    const bool tried = tries_.due(now);
    bool whole = tried;
    if (whole && !owed_.empty()) {
        owed_.erase(0, give(owed_));
        whole = owed_.empty();
        if (whole) {
            owed_lost_ = 0;
            owed_logged_ = false;
        }
    }
    if (whole && lost_ != 0) {
        const auto note = lost_line();
        const auto taken = give(note);
        if (taken != 0) {
            // A count begun is finished before anything else.
            owed_lost_ = taken == note.size() ? 0 : lost_;
            lost_ = 0;
            owed_ = note.substr(taken);
        }
        whole = taken == note.size();
    }
    std::size_t lost_from = 0; // lines from here on did not reach the file
    if (whole && !lines.empty()) {
        const auto taken = give(lines);
        lost_from = taken;
        if (taken != 0 && taken < lines.size() && lines[taken - 1] != '\n') {
            lost_from = std::min(lines.find('\n', taken), lines.size() - 1) + 1;
            owed_ = lines.substr(taken, lost_from - taken);
            owed_logged_ = true;
        }
        whole = taken == lines.size();
    }
    if (whole) {
        tries_.reset();
        return;
    }
    if (tried) {
        tries_.failed(now);
    }
    const auto lost = std::count(lines.begin() + static_cast<std::ptrdiff_t>(lost_from), lines.end(), '\n');
    count_lost(static_cast<std::size_t>(lost), "the file could not be written: " + write_error_.message());
}

std::string line_sink::lost_line() const
{
    return line_of(head_now(), severity_level::warning,
                   "[logger] " + std::to_string(lost_) + (lost_ == 1 ? " line" : " lines")
                       + " not written to a log file: " + lost_why_);
}

void line_sink::count_lost(std::size_t lines, const std::string& why)
{
    if (lines == 0) {
        return;
    }
    if (lost_ == 0) {
        lost_why_ = why;
    }
    lost_ += lines;
}

void line_sink::write_late()
{
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (take_wanted_) {
            take_folder(lock);
            continue;
        }
        const auto now = clock::now();
        if (!batch_.empty() && now >= due_) {
            write_batch();
            continue;
        }
        auto wake = batch_.empty() ? clock::time_point::max() : due_;
        if (budget_ && budget_->held() != 0) {
            // The count of a flood that has ended goes once the budget has
            // refilled half way; during the flood it goes with the lines
            // the budget lets through.
            const auto ready = budget_->ready_at(budget_->capacity() / 2);
            if (ready <= now && spend(0, std::string_view(), today())) {
                continue;
            }
            wake = std::min(wake, std::max(ready, now + batch_delay));
        }
        if (wake == clock::time_point::max()) {
            batch_begun_.wait(lock);
        } else {
            batch_begun_.wait_until(lock, wake);
        }
    }
}

void line_sink::take_folder(std::unique_lock<std::mutex>& lock)
{
    take_wanted_ = false;
    taking_ = true;
    lock.unlock();
    fs::path taken;
    try {
        taken = take_();
    } catch (...) {
        // Taken as a folder not given.
    }
    lock.lock();
    taking_ = false;
    if (taken.empty() || !take_files(taken)) {
        ++failed_opens_;
        tries_.failed(clock::now());
        return;
    }
    tries_.reset();
    // The count of the lines missed goes to the file at once.
    if (lost_ != 0) {
        prepare_file(0, today(), head_now());
    }
}

void line_sink::open_file(long day)
{
    boost::system::error_code ec;
    files_.open(day, file_, ec);
    if (ec) {
        // A folder gone or put in another's place is let go, and taken anew
        // at the next try: never reached by its path.
        files_.still_in_place();
        return;
    }
    previous_ = files_.current();
    opened_ = true;
    day_ = day;
    written_ = 0;
    line_end_ = 0;
}

void line_sink::close_file(bool rotated)
{
    if (!file_.is_open()) {
        return;
    }
    if (!owed_.empty()) {
        // The last try; a line the file cannot finish is cut off whole.
        boost::system::error_code ec;
        const auto taken = file_.append(owed_.data(), owed_.size(), ec);
        written_ += taken;
        if (taken < owed_.size()) {
            boost::system::error_code cut;
            if (file_.truncate(line_end_, cut)) {
                written_ = line_end_;
            }
            lost_ += owed_lost_;
            count_lost(owed_logged_ ? 1 : 0, "the file could not be written: " + ec.message());
        }
        owed_.clear();
        owed_lost_ = 0;
        owed_logged_ = false;
    }
    file_.close();
    std::vector<std::string> removed;
    // At the end, the files beyond the bound wait for the next start, whose
    // first file then says which were removed.
    files_.closed(written_, rotated, removed);
    note(removed);
}

} // namespace orvi::logging
