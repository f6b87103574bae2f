/*
 * Turns the record of routes and children into text and back, reads a record file, and keeps this
 * process's record: one instance whose changes each take mutex_, edit entries_ and call write().
 * write() does nothing until open(); after that it finds the file through find_file(), which uses
 * either the path given or the folder that take_ returns. take_ is asked again only once tries_
 * says a retry is due. When the folder is first taken, an earlier run's record found there is
 * merged in front of this run's entries. An addition that cannot be written is undone, while a
 * removal is kept.
 */
#include "shared/leftovers/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/platform/private_file.hpp"

namespace orvi::leftovers {

namespace {

// from_text accepts a text only when its first line equals this exactly.
const std::string header = "leftovers 1";

// Splits at every single space, so two spaces in a row give an empty word and a line without
// spaces gives one word: "child 12 345" gives three words, which read_entry counts to tell the
// forms apart.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (;;) {
        const auto end = line.find(' ', begin);
        words.push_back(line.substr(begin, end - begin));
        if (end == std::string::npos) {
            return words;
        }
        begin = end + 1;
    }
}

// A decimal number without sign or leading zero that fits.
template <typename Number>
std::optional<Number> number(const std::string& text)
{
    // One spelling per value: "0" passes, "012" and "" do not.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    Number value{};
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12x", or a value too large for Number (from_chars reports it as out
    // of range), makes the text no number.
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// One entry line into entries; false when it is none.
bool read_entry(const std::string& line, contents& entries)
{
    const auto words = words_of(line);
    if (words.size() == 4 && words[0] == "route") {
        boost::system::error_code error;
        // The route_record constructor reports text it cannot read through error; such a line is
        // then not a record line.
        orvi::route::route_record route(words[1], words[2], words[3], error);
        if (error) {
            return false;
        }
        entries.routes.push_back(route);
        return true;
    }
    // The form without the boot is the one of a system without boot
    // identities, and of earlier records.
    if ((words.size() == 3 || words.size() == 4) && words[0] == "child") {
        const auto id = number<int>(words[1]);
        const auto start_time = number<std::uint64_t>(words[2]);
        const std::string boot = words.size() == 4 ? words[3] : "";
        // The id must be positive; the boot is checked only when a fourth word is given, so the
        // three-word form leaves boot empty.
        if (!id || *id <= 0 || !start_time || (words.size() == 4 && !orvi::platform::is_boot_identity(boot))) {
            return false;
        }
        const orvi::platform::process_identity child{*id, *start_time, boot};
        // A child listed twice is kept once, so repeats do not count toward child_limit.
        if (std::find(entries.children.begin(), entries.children.end(), child) == entries.children.end()) {
            entries.children.push_back(child);
        }
        return true;
    }
    return false;
}

} // namespace

// Routes come before children. A child with an empty boot is written in the three-word form, which
// read_entry reads back with an empty boot: {42, 1000, ""} gives "child 42 1000\n".
std::string to_text(const contents& entries)
{
    std::string text = header + "\n";
    for (const auto& route : entries.routes) {
        text += "route " + route.destination.to_string() + " " + route.netmask.to_string() + " " +
                route.gateway.to_string() + "\n";
    }
    for (const auto& child : entries.children) {
        text += "child " + std::to_string(child.id) + " " + std::to_string(child.start_time);
        if (!child.boot.empty()) {
            text += " " + child.boot;
        }
        text += "\n";
    }
    return text;
}

std::optional<contents> from_text(const std::string& text, std::string& reason)
{
    // The size is checked before anything is split.
    if (text.size() > size_limit) {
        reason = "longer than " + std::to_string(size_limit) + " bytes";
        return std::nullopt;
    }
    // With a final line feed required, every find in the loop below finds one, so end is never
    // npos; a text cut off mid-line, and the empty text, are refused.
    if (text.empty() || text.back() != '\n') {
        reason = "not ended by a line feed";
        return std::nullopt;
    }
    contents entries;
    std::size_t begin = 0;
    for (std::size_t number = 1; begin < text.size(); ++number) {
        const auto end = text.find('\n', begin);
        const auto line = text.substr(begin, end - begin);
        begin = end + 1;
        const bool known = number == 1 ? line == header : read_entry(line, entries);
        if (!known) {
            reason = "line " + std::to_string(number) + " is not a record line: " + orvi::logging::escaped(line);
            return std::nullopt;
        }
        // The limits are checked after each line, so reading stops at the first entry past one: a
        // 257th route line fails the text.
        if (entries.routes.size() > route_limit) {
            reason = "more than " + std::to_string(route_limit) + " routes";
            return std::nullopt;
        }
        if (entries.children.size() > child_limit) {
            reason = "more than " + std::to_string(child_limit) + " children";
            return std::nullopt;
        }
    }
    return entries;
}

reading read_record(const boost::filesystem::path& path, contents& entries, std::string& reason)
{
    std::string text;
    boost::system::error_code ec;
    // Only a read file reaches from_text; entries is left untouched unless the result is read.
    switch (orvi::platform::read_service_file(path, text, ec, size_limit)) {
    case orvi::platform::file_read::missing:
        return reading::missing;
    case orvi::platform::file_read::refused:
        reason = "not a file of the service's own";
        return reading::damaged;
    case orvi::platform::file_read::failed:
        reason = ec == boost::system::errc::file_too_large
                     ? "longer than " + std::to_string(size_limit) + " bytes"
                     : "cannot be read: " + ec.message();
        return reading::damaged;
    case orvi::platform::file_read::read:
        break;
    }
    auto read = from_text(text, reason);
    if (!read) {
        return reading::damaged;
    }
    entries = std::move(*read);
    return reading::read;
}

record& record::instance()
{
    // A function-local static is initialized once, even when first calls race; the object it
    // points to is never deleted.
    static record* const one = new record();
    return *one;
}

void record::open(const boost::filesystem::path& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    path_ = path;
    take_ = nullptr;
    // Written at once, so the file holds what was kept in memory before open; a failure is logged
    // by write and otherwise ignored.
    static_cast<void>(write());
}

void record::open(std::function<boost::filesystem::path()> take, const std::string& name,
                  orvi::auxiliary::retry_waits waits)
{
    std::lock_guard<std::mutex> lock(mutex_);
    opened_ = true;
    // An empty path_ makes find_file ask take_ for the folder.
    path_.clear();
    take_ = std::move(take);
    name_ = name;
    tries_ = orvi::auxiliary::growing_wait(waits);
    // Its folder was just asked for: the next try waits.
    tries_.failed(orvi::auxiliary::growing_wait::clock::now());
}

void record::close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // entries_ is kept, so a later open writes everything recorded so far.
    opened_ = false;
    path_.clear();
    take_ = nullptr;
}

bool record::add_route(const orvi::route::route_record& route, std::string* why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string reason;
    // The limit is checked before adding, so a record holding 256 routes refuses the 257th.
    if (entries_.routes.size() >= route_limit) {
        reason = "holds " + std::to_string(route_limit) + " routes already";
    } else {
        entries_.routes.push_back(route);
        if (write()) {
            return true;
        }
        // The lock is held throughout, so this pops exactly the route just pushed, leaving memory
        // as the file holds it.
        entries_.routes.pop_back();
        reason = "could not be written";
    }
    if (why != nullptr) {
        *why = "the record of what the service leaves " + reason;
    }
    return false;
}

void record::remove_route(const orvi::route::route_record& route)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(entries_.routes.begin(), entries_.routes.end(), route);
    if (found == entries_.routes.end()) {
        return;
    }
    entries_.routes.erase(found);
    // The removal stays in memory even when the write fails.
    static_cast<void>(write());
}

bool record::add_child(const orvi::platform::process_identity& child)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& children = entries_.children;
    // An entry already recorded succeeds without a write.
    if (std::find(children.begin(), children.end(), child) != children.end()) {
        return true;
    }
    if (children.size() >= child_limit) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] process " << child.id << " not recorded: the record holds "
                                 << child_limit << " processes";
        return false;
    }
    children.push_back(child);
    if (write()) {
        return true;
    }
    children.pop_back();
    return false;
}

void record::remove_child(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An earlier run's process with the same id comes first.
    auto& children = entries_.children;
    // Searching from the back removes the last entry with this id: with [earlier 12, ours 12],
    // ours goes.
    const auto found = std::find_if(children.rbegin(), children.rend(),
                                    [id](const orvi::platform::process_identity& child) { return child.id == id; });
    if (found == children.rend()) {
        return;
    }
    // std::next(found).base() is the forward iterator to the element found points at.
    children.erase(std::next(found).base());
    static_cast<void>(write());
}

contents record::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

bool record::find_file()
{
    if (!path_.empty()) {
        return true;
    }
    const auto now = orvi::auxiliary::growing_wait::clock::now();
    // Without take_ (after open(path) or close) or before the wait has passed, there is no file to
    // write.
    if (!take_ || !tries_.due(now)) {
        return false;
    }
    boost::filesystem::path folder;
    try {
        folder = take_();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] folder of the record not taken: " << orvi::logging::escaped(e.what());
    }
    if (folder.empty()) {
        tries_.failed(now);
        return false;
    }
    // Reset so that a later failure starts again from the first wait.
    tries_.reset();
    // From here on path_ is set, so later calls return at once; the write that called this then
    // replaces whatever file is there.
    path_ = folder / name_;
    const auto shown = "'" + orvi::logging::escaped(orvi::platform::path_to_utf8(path_)) + "'";
    contents earlier;
    std::string reason;
    switch (read_record(path_, earlier, reason)) {
    case reading::read: {
        // Before this run's entries: an earlier run's process with an id of
        // one of this run's is the one found first.
        const auto routes = std::min(earlier.routes.size(), route_limit - entries_.routes.size());
        entries_.routes.insert(entries_.routes.begin(), earlier.routes.begin(),
                               earlier.routes.begin() + static_cast<std::ptrdiff_t>(routes));
        std::size_t children = 0;
        for (const auto& child : earlier.children) {
            auto& ours = entries_.children;
            if (ours.size() < child_limit && std::find(ours.begin(), ours.end(), child) == ours.end()) {
                // Each earlier child goes at the next front position, so earlier children stay in
                // their order ahead of this run's; duplicates are skipped, and the limit is
                // checked child by child.
                ours.insert(ours.begin() + static_cast<std::ptrdiff_t>(children++), child);
            }
        }
        BOOST_LOG_TRIVIAL(warning) << "[leftovers] record " << shown << " of an earlier run found once its folder "
                                   << "was taken: kept for the next start to clean up (routes: " << routes
                                   << ", processes: " << children << ")";
        break;
    }
    // The damaged record's entries are not taken; the write under way overwrites it.
    case reading::damaged:
        BOOST_LOG_TRIVIAL(error) << "[leftovers] record " << shown << " damaged (" << reason
                                 << "): replaced, nothing in it cleaned up";
        break;
    case reading::missing:
        break;
    }
    // True for every outcome of the read, since path_ now names the file.
    return true;
}

bool record::write()
{
    if (!opened_) {
        // Before open and after close, changes count as recorded in memory only.
        return true;
    }
    if (!find_file()) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] record could not be written: its folder is not taken";
        return false;
    }
    boost::system::error_code ec;
    // Any stage other than none means the file was not replaced.
    if (orvi::platform::replace_private_file(path_, to_text(entries_), ec) != orvi::platform::write_stage::none) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] record " << orvi::logging::escaped(orvi::platform::path_to_utf8(path_))
                                 << " could not be written: " << ec.message();
        return false;
    }
    return true;
}

} // namespace orvi::leftovers
