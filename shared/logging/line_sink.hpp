#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/trivial.hpp>

#include "shared/platform/append_file.hpp"

namespace orvi::logging {

// The six severity texts through a Boost.Format directive such as "%|-10|".
std::array<std::string, 6> severity_texts(const std::string& directive);

// Writes each record as one line, formatted once, to a rotating log file and
// to a console descriptor, each with one write:
//   [TimeStamp] [ThreadID] [Severity, 10 wide] Message
// A line takes at most line_limit bytes: a longer message is cut and ends in
// "... <N bytes>". The file is VPN_Client_<date it was opened>.<counter>.log
// in its folder; a new one is begun before a line would take it to the
// rotation size and at the first line of a new day, and every file after the
// run's first begins with the heading line, so that each file says which
// program wrote it. Files found at the start and files rotated away are kept
// up to max_files, the oldest removed first; the counter goes on after the
// highest found. Lines from several threads are written without waiting for
// each other except while a file is changed.
class line_sink : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
    static constexpr std::size_t line_limit = 8192;

    // An empty folder: the console only; a negative console: the file only.
    line_sink(const boost::filesystem::path& folder, unsigned long long rotation_size, unsigned max_files,
              int console, std::string heading = {});
    // The file being written is closed and counted with the kept ones.
    ~line_sink();

    void consume(const boost::log::record_view& record);

private:
    void append_bounded(std::string& line, const std::string& message) const;
    // head: the line's "[time] [thread] [" part, for a heading line.
    void write_file(const std::string& line, long day, std::string_view head);
    // With mutex_ held exclusively.
    void open_file(long day);
    void close_file();

    const boost::filesystem::path folder_;
    const unsigned long long rotation_size_;
    const unsigned max_files_;
    const int console_;
    const std::string heading_; // message of each later file's first line
    const std::array<std::string, 6> severities_;

    std::shared_mutex mutex_; // shared by writers of lines, exclusive to change the file
    orvi::platform::append_file file_;
    boost::filesystem::path file_path_;
    std::atomic<unsigned long long> written_{0};
    long day_ = 0; // date of the open file, as a day number
    unsigned long long counter_ = 0;
    bool opened_ = false; // a file of this run was opened
    std::deque<boost::filesystem::path> kept_; // oldest first
};

} // namespace orvi::logging
