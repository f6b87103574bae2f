/*
 * Finds, names, keeps and removes the service's log files in one held folder. take scans the
 * folder, raises the next counter past every recognised name, removes empty files of an earlier
 * run, then sorts the rest by counter and trims them to max_files. open names each new file from
 * its day and counter, and closed either removes it (when nothing was written) or adds it to the
 * kept files and optionally trims. Every removal, or failure to remove, is handed back as a text
 * line in removed.
 */
#include "shared/logging/log_files.hpp"

#include <algorithm>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/own_files.hpp"

namespace orvi::logging {

namespace {

// The counter of a log file's name, or nothing past its range.
bool counter_of(std::string_view name, unsigned long long& counter)
{
    std::string_view digits;
    if (!log_files::is_log_file_name(name, digits)) {
        return false;
    }
    // A counter too large for unsigned long long makes stoull throw out_of_range; that name is
    // then skipped instead of ending the whole scan.
    try {
        counter = std::stoull(std::string(digits));
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

std::string shown(const std::string& name)
{
    return "'" + escaped(name) + "'";
}

} // namespace

log_files::log_files(unsigned max_files)
    : max_files_(max_files)
{
}

bool log_files::is_log_file_name(std::string_view name, std::string_view& counter)
{
    return platform::own_files::is_log_file_name(name, counter);
}

std::string log_files::file_name(long day, unsigned long long counter)
{
    const auto ymd = boost::gregorian::date(static_cast<boost::gregorian::date::date_int_type>(day)).year_month_day();
    return platform::own_files::log_file_name(ymd.year, ymd.month, ymd.day, counter);
}

bool log_files::take(const boost::filesystem::path& path, std::vector<std::string>& removed)
{
    boost::system::error_code ec;
    folder_ = platform::own_folder::take(path, ec);
    // Cleared before the error check, so a failed take holds no files. counter_ is not reset, so
    // names keep rising across takes.
    kept_.clear();
    if (ec) {
        folder_ = platform::own_folder();
        return false;
    }
    for (const auto& entry : folder_.entries()) {
        unsigned long long counter = 0;
        if (!counter_of(entry.name, counter)) {
            continue;
        }
        // Whatever bears the name, the next file is named after it.
        counter_ = std::max(counter_, counter + 1);
        // Other kinds of entry, and files not the service's own, still raise the counter above,
        // but are never kept or removed.
        if (entry.kind != platform::entry_kind::file || !entry.own) {
            continue;
        }
        if (entry.size == 0) {
            // Begun by a run that ended before anything reached it.
            remove(entry.name, "it holds nothing", removed);
        } else {
            kept_.emplace_back(counter, entry.name);
        }
    }
    // Sorted by counter, so the front is the lowest. With counters 3, 1, 2 and max_files 2,
    // keep_bound removes counter 1.
    std::sort(kept_.begin(), kept_.end());
    keep_bound(removed);
    return true;
}

bool log_files::still_in_place()
{
    if (folder_.is_open() && !folder_.in_place()) {
        folder_ = platform::own_folder();
        kept_.clear();
    }
    return folder_.is_open();
}

void log_files::open(long day, platform::append_file& file, boost::system::error_code& ec)
{
    // counter_ moves on only after a successful open, so a failed open tries the same name again
    // next time.
    const auto name = file_name(day, counter_);
    file.open(folder_, name, ec);
    if (ec) {
        return;
    }
    current_ = name;
    ++counter_;
}

void log_files::closed(std::uint64_t written, bool prune, std::vector<std::string>& removed)
{
    if (current_.empty()) {
        return;
    }
    const auto name = std::move(current_);
    // A moved-from string is valid but unspecified, so it is cleared to make later calls return
    // early.
    current_.clear();
    if (written == 0) {
        // Nothing reached it, not even its heading.
        boost::system::error_code ec;
        folder_.remove(name, ec);
        return;
    }
    unsigned long long counter = 0;
    counter_of(name, counter);
    kept_.emplace_back(counter, name);
    if (prune) {
        keep_bound(removed);
    }
}

void log_files::keep_bound(std::vector<std::string>& removed)
{
    // The last one kept, the newest, stays whatever the bound.
    while (kept_.size() > max_files_ && kept_.size() > 1) {
        const auto oldest = kept_.front().second;
        kept_.pop_front();
        remove(oldest, "no more than " + std::to_string(max_files_) + " are kept", removed);
    }
}

void log_files::remove(const std::string& name, const std::string& why, std::vector<std::string>& removed)
{
    // The entry is looked up again at removal time, so a name that has since become something else
    // is left alone.
    const auto entry = folder_.entry(name);
    if (entry.kind != platform::entry_kind::file || !entry.own) {
        return;
    }
    boost::system::error_code ec;
    if (folder_.remove(name, ec)) {
        removed.push_back("log file " + shown(name) + " removed: " + why);
    } else {
        removed.push_back("log file " + shown(name) + " could not be removed (" + why + "): " + ec.message());
    }
}

} // namespace orvi::logging
