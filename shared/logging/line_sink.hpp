#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/trivial.hpp>

#include "shared/auxiliary/growing_wait.hpp"
#include "shared/logging/log_files.hpp"
#include "shared/logging/token_bucket.hpp"
#include "shared/platform/append_file.hpp"

namespace orvi::logging {

// Bytes of outside input's lines a second, and at once; no budget when
// bytes_per_second is 0.
struct line_budget {
    unsigned long long bytes_per_second = 0;
    unsigned long long burst = 0;
};

// The six severity texts through a Boost.Format directive such as "%|-10|".
std::array<std::string, 6> severity_texts(const std::string& directive);

// Writes each record as one line, formatted once, to a rotating log file and
// to a console descriptor:
//   [TimeStamp] [ThreadID] [Severity, 10 wide] Message
// A line takes at most line_limit bytes: a longer message is cut and ends in
// "... <N bytes>". Lines below warning are held in a batch that goes to each
// of the two with one write: batch_delay after its first line at the latest,
// once it holds batch_limit bytes, at flush() and when the sink ends. A
// warning or a worse line is written at once, after the batch held before
// it, so that the file keeps the order of the lines and a crash loses no
// line of that kind. The file is VPN_Client_<date it was opened>.<counter>.log
// in its folder; a new one is begun before a line would take it to the
// rotation size and at the first line of a new day (the batch goes to the
// file it was made for first), and every file after the run's first begins
// with the heading line, so that each file says which program wrote it.
// The files and their folder are log_files' (names, which are kept, the
// folder held): what it removes is said in the next file begun, after its
// heading.
//
// Lines that outside input causes (outside_input) take their bytes from one
// budget: past it they are counted, not written, and the count goes first
// when the budget lets a line through again, or on its own once the budget
// has refilled half way (a warning line, itself paid from the budget).
// Other lines are never held back. A file that cannot be opened or written
// (a full disk) is tried again after a wait that grows from the first retry
// wait to its limit, not at every line; the lines it missed are counted, and
// the count goes to the file before any later line, and at the end of the
// sink (to the console when no file takes it). A line the file took in part
// is finished first, so that no line is torn, or at the end cut off whole
// (and counted); the heading of a file begun goes before anything else, and
// a file left with nothing in it is removed. A folder that could not be
// taken, or that is no longer at its path when a file cannot be opened, is
// asked for again, on the sink's own thread, when a file is next needed,
// with the same waits: nothing is ever reached through the folder's path.
class line_sink : public boost::log::sinks::basic_sink_backend<boost::log::sinks::combine_requirements<
                      boost::log::sinks::concurrent_feeding, boost::log::sinks::flushing>::type> {
public:
    static constexpr std::size_t line_limit = 8192;
    static constexpr std::size_t batch_limit = 65536;
    static constexpr std::chrono::milliseconds batch_delay{100};

    using budget = line_budget;
    // How long a file that could not be opened or written, or a folder not
    // taken, is left before the next try.
    using retry_waits = orvi::auxiliary::retry_waits;
    // The folder of the files, taken anew; empty when it cannot be taken.
    using folder_source = std::function<boost::filesystem::path()>;

    // The files go to folder, made with secure_folder when it is not there.
    // An empty folder: the console only; a negative console: the file only.
    line_sink(const boost::filesystem::path& folder, unsigned long long rotation_size, unsigned max_files,
              int console, std::string heading = {}, budget outside_budget = {}, retry_waits retry = {});
    // The files go to folder, the one take gave (empty when it gave none);
    // take is called again, without the sink's lock (so it may log), when a
    // file is needed and there is none or it is gone. An empty folder and no
    // take: the console only.
    line_sink(const boost::filesystem::path& folder, folder_source take, unsigned long long rotation_size,
              unsigned max_files, int console, std::string heading = {}, budget outside_budget = {},
              retry_waits retry = {});
    // The batch is written, and the file being written is closed and counted
    // with the kept ones.
    ~line_sink();
    // Ends the sink's own thread; later lines go out at flush() and at the
    // end. Its owner calls it before letting go: a line that thread logs
    // through the core holds the sink, and the last hold must not be there.
    void stop();
    line_sink(const line_sink&) = delete;
    line_sink& operator=(const line_sink&) = delete;

    void consume(const boost::log::record_view& record);
    // Writes the batch now.
    void flush();
    // Tries to open a file, or take its folder, that failed (a test sees
    // that they are spaced).
    unsigned long long failed_opens();

private:
    using clock = token_bucket::clock;

    // With mutex_ held: the line goes to the batch (and the file is made
    // ready for it); true when it began the batch, so that the flusher must
    // be woken once the lock is released.
    bool add(const std::string& line, std::size_t head, long day, bool at_once);
    // With mutex_ held: true when the budget lets a line of size bytes
    // through, after the line that counts those held back before it.
    bool spend(std::size_t size, std::string_view head, long day);
    // head, the level, then the message, bounded, and the line's end.
    std::string line_of(std::string_view head, boost::log::trivial::severity_level level, const std::string& message) const;
    std::string held_line(std::string_view head) const;
    std::string lost_line() const;
    // With mutex_ held, or before the flusher runs: the folder at folder
    // taken by files_; what it removed goes into notes_.
    bool take_files(const boost::filesystem::path& folder);
    void note(const std::vector<std::string>& texts);
    void append_bounded(std::string& line, const std::string& message) const;
    // prepare_file, write_batch, write_file, open_file and close_file: with
    // mutex_ held. head: the line's "[time] [thread] [" part, for a heading
    // line.
    void prepare_file(std::size_t size, long day, std::string_view head);
    void write_batch();
    // The open file gets what it owes, the count of lines lost, then lines
    // (counted in written_ already); what it does not take is counted lost.
    void write_file(const std::string& lines);
    void count_lost(std::size_t lines, const std::string& why);
    void open_file(long day);
    // rotated: a new file follows (the files beyond the bound are removed
    // now); otherwise the sink ends.
    void close_file(bool rotated);
    // The body of flusher_: writes each batch when its delay has passed, and
    // asks take_ for the folder when a file needs one.
    void write_late();
    void take_folder(std::unique_lock<std::mutex>& lock);

    const folder_source take_;
    const unsigned long long rotation_size_;
    const int console_;
    const std::string heading_; // message of each later file's first line
    const std::array<std::string, 6> severities_;

    std::mutex mutex_;
    std::string batch_; // lines not yet written, for the open file (if any) and the console
    std::chrono::steady_clock::time_point due_; // when the batch must be written
    std::condition_variable batch_begun_;
    bool ending_ = false;
    log_files files_;
    bool take_wanted_ = false; // the flusher asks take_ for the folder
    bool taking_ = false; // take_ runs
    orvi::platform::append_file file_;
    std::string previous_; // name of the file begun last
    unsigned long long written_ = 0; // bytes written to the open file, and its part of the batch
    unsigned long long line_end_ = 0; // bytes of the open file up to the end of its last whole line
    std::string owed_; // goes to the open file first: the rest of a line it took in part, or its heading
    std::uint64_t owed_lost_ = 0; // the count of lines lost, when owed_ is the rest of that count's line
    bool owed_logged_ = false; // owed_ is the rest of a line logged
    std::string notes_; // lines for the next file begun: what files_ removed
    boost::system::error_code write_error_; // of the last write that failed
    long day_ = 0; // date of the open file, as a day number
    bool opened_ = false; // a file of this run was opened
    std::optional<token_bucket> budget_; // bytes of outside input's lines
    orvi::auxiliary::growing_wait tries_; // of opening or writing a file, or taking the folder
    unsigned long long failed_opens_ = 0;
    unsigned long long lost_ = 0; // lines no file took since the last count written
    std::string lost_why_; // why the first of them was not
    std::thread flusher_; // last: it starts once the rest is ready
};

} // namespace orvi::logging
