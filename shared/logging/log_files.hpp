#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/append_file.hpp"
#include "shared/platform/own_folder.hpp"

namespace orvi::logging {

// The log files of the service and their folder: VPN_Client_<date>.<counter>.log
// (the date the file was begun, the counter going on after the highest
// found). The folder is held from the time it is taken (own_folder); files
// are made, found and removed through it alone. Only files of the service's
// own (own_entry::own: a plain file with one name, the service's owner and
// rights) with exactly such a name count: anything else there is left alone,
// neither kept nor removed, and never recursively. Of those found, one of an
// earlier run that holds nothing is removed at once; the others, and each
// file closed, are kept up to max_files, the lowest counter removed first,
// never the file just closed. Every removal is reported to the caller, which
// logs it.
class log_files {
public:
    explicit log_files(unsigned max_files);

    // Whether name is a log file's name; its counter's digits in counter.
    static bool is_log_file_name(std::string_view name, std::string_view& counter);
    // The name of the file begun on day (a day number) with counter.
    static std::string file_name(long day, unsigned long long counter);

    // Takes the folder at path (own_folder::take) and the files found there;
    // false, with nothing held, when it cannot be taken. removed gets a line
    // of text for each file removed.
    bool take(const boost::filesystem::path& path, std::vector<std::string>& removed);
    bool taken() const { return folder_.is_open(); }
    // Whether the folder held is still the one at its path; one that is not
    // is let go, to be taken anew.
    bool still_in_place();
    const boost::filesystem::path& path() const { return folder_.path(); }

    // Begins the next file for day in file, through the folder; ec set, and
    // nothing open, when it cannot be.
    void open(long day, platform::append_file& file, boost::system::error_code& ec);
    // The name of the file open last.
    const std::string& current() const { return current_; }
    // The file open last was closed with written bytes: kept, or removed when
    // it holds nothing; with prune, the oldest beyond max_files are removed.
    void closed(std::uint64_t written, bool prune, std::vector<std::string>& removed);

private:
    // Removes the oldest kept beyond max_files.
    void keep_bound(std::vector<std::string>& removed);
    // Removes the entry when it is still a file of the service's own.
    void remove(const std::string& name, const std::string& why, std::vector<std::string>& removed);

    const unsigned max_files_;
    platform::own_folder folder_;
    std::deque<std::pair<unsigned long long, std::string>> kept_; // counter and name, lowest first
    unsigned long long counter_ = 0;
    std::string current_;
};

} // namespace orvi::logging
