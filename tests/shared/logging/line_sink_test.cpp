#include "shared/logging/line_sink.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "shared/logging/log_files.hpp"
#include "shared/logging/outside_input.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/text_lines.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::test::lines_of;
using orvi::logging::line_sink;
using boost::log::trivial::severity_level;

// The message of a line, after its time, thread and level.
std::string message_of(const std::string& line)
{
    static const std::regex head(R"(\[[-0-9 :.]{26}\] \[0x[0-9a-f]+\] \[[a-z ]{10}\] )");
    std::smatch m;
    return std::regex_search(line, m, head) && m.position(0) == 0 ? m.suffix().str() : "not a line: " + line;
}

// A line sink on the logging core, with a folder of its own and a file as
// its console.
class line_sink_test : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        boost::log::add_common_attributes();
        fs::create_directories(folder());
        console_ = ::open((program_data_.path() / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(console_, 0);
    }

    void TearDown() override
    {
        end();
        ::close(console_);
    }

    fs::path folder() const { return program_data_.path() / "Logs"; }

    void begin(unsigned long long rotation_size = 10485760, line_sink::budget budget = {},
               line_sink::retry_waits retry = {}, const fs::path& in = {})
    {
        sink_ = boost::make_shared<boost::log::sinks::unlocked_sink<line_sink>>(boost::make_shared<line_sink>(
            in.empty() ? folder() : in, rotation_size, 100, console_, "[test] heading", budget, retry));
        boost::log::core::get()->add_sink(sink_);
    }

    // The sink leaves the core and is destroyed.
    void end()
    {
        if (sink_) {
            boost::log::core::get()->remove_sink(sink_);
            sink_.reset();
        }
    }

    // Log files by their counter.
    std::map<int, fs::path> files() const
    {
        std::map<int, fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            const auto name = entry.path().filename().string();
            const auto dot = name.find('.');
            out[std::stoi(name.substr(dot + 1))] = entry.path();
        }
        return out;
    }

    // The text of every log file, oldest first.
    std::string file_text() const
    {
        std::string text;
        for (const auto& [counter, path] : files()) {
            text += orvi::test::read_file(path);
        }
        return text;
    }

    std::string console_text() const { return orvi::test::read_file(program_data_.path() / "console"); }

    // Waits until the file and the console (written one after the other)
    // both hold text, or the deadline passes.
    bool wait_for_written(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(10)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (file_text().find(text) == std::string::npos || console_text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    int console_ = -1;
    boost::shared_ptr<boost::log::sinks::unlocked_sink<line_sink>> sink_;
};

// Every line as it was logged, in the order it was logged, in the file and
// the console alike, whatever held it back.
TEST_F(line_sink_test, lines_keep_their_bytes_and_order)
{
    begin();
    orvi::test::log_capture log;
    for (int i = 0; i < 300; ++i) {
        const auto n = std::to_string(i);
        BOOST_LOG_TRIVIAL(debug) << "[server_https_session] \"GET /status?" << n << " HTTP/1.1\" '' 'application/json' 200 OK 37 \"curl\"";
        if (i % 50 == 7) {
            BOOST_LOG_TRIVIAL(warning) << "[test] warning " << n;
        }
        if (i % 90 == 3) {
            BOOST_LOG_TRIVIAL(error) << "[test] error " << n;
        }
        BOOST_LOG_TRIVIAL(info) << "[test] info " << n;
    }
    boost::log::core::get()->flush();
    const auto text = file_text();
    const auto lines = lines_of(text);
    const auto records = log.records();
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(message_of(lines[i]), records[i].message) << "line " << i;
        const auto level = std::string("[") + boost::log::trivial::to_string(records[i].severity) + " ";
        ASSERT_NE(lines[i].find(level), std::string::npos) << lines[i];
    }
    EXPECT_EQ(console_text(), text);
}

// A warning or a worse line is in the file as soon as it is logged, after
// the lines held before it.
TEST_F(line_sink_test, a_warning_or_worse_line_is_written_at_once_after_the_held_lines)
{
    const std::vector<std::pair<severity_level, std::string>> cases = {
        {severity_level::warning, "[test] warning"},
        {severity_level::error, "[test] error"},
        {severity_level::fatal, "[test] fatal"},
    };
    begin();
    std::size_t lines = 0;
    for (const auto& [level, message] : cases) {
        SCOPED_TRACE(message);
        for (int i = 0; i < 20; ++i) {
            BOOST_LOG_TRIVIAL(debug) << "[test] held " << i;
        }
        BOOST_LOG_SEV(boost::log::trivial::logger::get(), level) << message;
        lines += 21;
        // No flush and no wait: the line and those before it are there.
        const auto written = lines_of(file_text());
        ASSERT_EQ(written.size(), lines);
        EXPECT_EQ(message_of(written.back()), message);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(message_of(written[lines - 21 + i]), "[test] held " + std::to_string(i));
        }
        EXPECT_EQ(console_text(), file_text());
    }
}

// With nothing more logged, held lines are written by the sink itself.
TEST_F(line_sink_test, held_lines_are_written_without_further_lines)
{
    begin();
    for (const auto level : {severity_level::trace, severity_level::debug, severity_level::info}) {
        const auto message = "[test] held at " + std::string(boost::log::trivial::to_string(level));
        SCOPED_TRACE(message);
        BOOST_LOG_SEV(boost::log::trivial::logger::get(), level) << message;
        ASSERT_TRUE(wait_for_written(message + "\n"));
        EXPECT_EQ(console_text(), file_text());
    }
}

// Flushing the core, and the sink's end, write what was held.
TEST_F(line_sink_test, flush_and_the_end_of_the_sink_write_the_held_lines)
{
    struct end_case {
        const char* name;
        bool destroyed; // else the core is flushed
    };
    for (const auto& c : {end_case{"flush of the core", false}, end_case{"sink removed and destroyed", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::create_directories(folder());
        ASSERT_EQ(::ftruncate(console_, 0), 0);
        begin();
        for (int i = 0; i < 100; ++i) {
            BOOST_LOG_TRIVIAL(info) << "[test] line " << i;
        }
        if (c.destroyed) {
            end();
        } else {
            boost::log::core::get()->flush();
        }
        const auto written = lines_of(file_text());
        ASSERT_EQ(written.size(), 100u);
        EXPECT_EQ(message_of(written.back()), "[test] line 99");
        EXPECT_EQ(console_text(), file_text());
        end();
    }
}

// Held lines go to the file they were logged for; no line is lost or
// doubled, each file stays within its size and the later ones begin with
// the heading.
TEST_F(line_sink_test, rotation_keeps_every_held_line)
{
    constexpr unsigned long long rotation_size = 8192;
    begin(rotation_size);
    constexpr int count = 1000;
    for (int i = 0; i < count; ++i) {
        BOOST_LOG_TRIVIAL(debug) << "[test] line " << i << ' ' << std::string(static_cast<std::size_t>(i % 97), 'x');
    }
    boost::log::core::get()->flush();
    const auto all = files();
    ASSERT_GT(all.size(), 10u);
    int next = 0;
    std::string previous;
    for (const auto& [counter, path] : all) {
        SCOPED_TRACE(path.string());
        EXPECT_LT(fs::file_size(path), rotation_size);
        auto lines = lines_of(orvi::test::read_file(path));
        ASSERT_FALSE(lines.empty());
        if (!previous.empty()) {
            EXPECT_EQ(message_of(lines.front()), "[test] heading (continued from " + previous + ")");
            lines.erase(lines.begin());
        }
        for (const auto& line : lines) {
            ASSERT_EQ(message_of(line), "[test] line " + std::to_string(next) + ' ' +
                                            std::string(static_cast<std::size_t>(next % 97), 'x'));
            ++next;
        }
        previous = path.filename().string();
    }
    EXPECT_EQ(next, count);
}

// A batch is written once it holds batch_limit bytes, without a flush.
TEST_F(line_sink_test, held_lines_stay_within_the_bound)
{
    begin();
    constexpr std::size_t count = 200;
    const std::string filler(1000, 'b');
    for (std::size_t i = 0; i < count; ++i) {
        BOOST_LOG_TRIVIAL(info) << "[test] " << filler;
    }
    const auto text = file_text();
    ASSERT_FALSE(text.empty());
    // Lines of one thread and one length.
    const auto line_size = text.find('\n') + 1;
    EXPECT_EQ(text.size() % line_size, 0u);
    // Whatever the sink wrote besides, what it holds fits in the bound.
    EXPECT_GE(text.size() + line_sink::batch_limit, count * line_size);
}

// The sum of the counts that the lines with marker name, a number before it.
std::uint64_t counted(const std::string& text, const std::string& marker)
{
    std::uint64_t sum = 0;
    const std::regex count(R"(\] \[logger\] (\d+) lines?)" + marker);
    for (std::sregex_iterator it(text.begin(), text.end(), count), end; it != end; ++it) {
        sum += std::stoull((*it)[1].str());
    }
    return sum;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// Lines that outside input causes take their bytes from the budget; past it
// they are counted and the count is written, while velmod's own lines, amid
// them or in an own_state scope inside, all get through.
TEST_F(line_sink_test, outside_input_past_its_budget_is_counted_and_own_lines_still_written)
{
    const line_sink::budget budget{20000, 16384};
    begin(10485760, budget);
    constexpr int flood = 5000;
    const std::string filler(100, 'x');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < flood; ++i) {
        {
            orvi::logging::outside_input attributed;
            BOOST_LOG_TRIVIAL(error) << "[test] flood " << filler;
            if (i % 100 == 0) {
                orvi::logging::own_state own;
                BOOST_LOG_TRIVIAL(error) << "[test] own state amid the flood";
            }
        }
        if (i % 100 == 50) {
            BOOST_LOG_TRIVIAL(warning) << "[test] own line between";
        }
    }
    const auto held = " caused by outside input held back";
    // Once the flood has ended the last count comes by itself.
    const auto deadline = started + std::chrono::seconds(30);
    std::string text = file_text();
    while (occurrences(text, "[test] flood ") + counted(text, held) < flood &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = file_text();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto written = occurrences(text, "[test] flood ");
    EXPECT_EQ(written + counted(text, held), static_cast<std::uint64_t>(flood));
    EXPECT_LT(written, static_cast<std::size_t>(flood / 2));
    EXPECT_EQ(occurrences(text, "[test] own state amid the flood"), static_cast<std::size_t>(flood / 100));
    EXPECT_EQ(occurrences(text, "[test] own line between"), static_cast<std::size_t>(flood / 100));
    // What the flood and its counts wrote stays within the budget for the
    // time it took (twice over: the bound, not the speed, is tested).
    std::size_t flood_bytes = 0;
    for (const auto& line : lines_of(text)) {
        if (line.find("[test] own") == std::string::npos) {
            flood_bytes += line.size() + 1;
        }
    }
    EXPECT_LE(flood_bytes, 2 * (budget.burst + static_cast<std::size_t>(budget.bytes_per_second * seconds)));
}

// A small file system of its own for the log, in a mount namespace of a
// child process, filled up to free_pages pages; the child logs lines while
// it is full and after room is made, then copies the log files out.
struct full_disk_case {
    const char* name;
    std::size_t free_pages;
    unsigned long long rotation_size;
    bool freed = true; // room is made before the last lines and the end
};

class full_disk_test : public line_sink_test {
protected:
    static constexpr int before = 300; // lines logged while the disk fills
    static constexpr int after = 40; // once there is room again

    fs::path copies() const { return program_data_.path() / "copies"; }

    // In the child: 0 once every line was logged and the files copied.
    int log_on_a_full_disk(const full_disk_case& c)
    {
        const auto disk = program_data_.path() / "disk";
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const auto size = "size=" + std::to_string((c.free_pages + 8) * page);
        fs::create_directories(disk);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            return 2;
        }
        fs::create_directory(disk / "Logs");
        // Full, then free_pages given back.
        const auto filler = disk / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(page, 'f');
        off_t filled = 0;
        while (fd >= 0 && ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            filled += static_cast<off_t>(page);
        }
        if (fd < 0 || errno != ENOSPC || ::ftruncate(fd, filled - static_cast<off_t>(c.free_pages * page)) != 0) {
            return 3;
        }
        ::close(fd);
        begin(c.rotation_size, {}, {std::chrono::milliseconds(10), std::chrono::milliseconds(40)}, disk / "Logs");
        const auto log = [](int i) {
            // Lines of several lengths, held and written at once.
            BOOST_LOG_SEV(boost::log::trivial::logger::get(), i % 7 == 0 ? severity_level::warning : severity_level::info)
                << "[test] line " << i << ' ' << std::string(static_cast<std::size_t>(i % 53), 'x');
        };
        for (int i = 0; i < before; ++i) {
            log(i);
        }
        boost::log::core::get()->flush();
        if (c.freed) {
            fs::remove(filler);
            // Past the longest wait after a failed write.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = before; i < before + after; ++i) {
                log(i);
            }
        }
        end();
        // Read and written again: the copy crosses file systems.
        fs::create_directory(copies());
        for (const auto& entry : fs::directory_iterator(disk / "Logs")) {
            orvi::test::write_file(copies() / entry.path().filename(), orvi::test::read_file(entry.path()));
        }
        return 0;
    }

    // The copied files' names and texts, by their counter.
    std::map<int, std::pair<std::string, std::string>> copied() const
    {
        std::map<int, std::pair<std::string, std::string>> out;
        for (const auto& entry : fs::directory_iterator(copies())) {
            const auto name = entry.path().filename().string();
            out[std::stoi(name.substr(name.find('.') + 1))] = {name, orvi::test::read_file(entry.path())};
        }
        return out;
    }
};

// Lines that do not reach a full disk are counted, and the count is in the
// file before the next line that does; no line is torn, and a file begun
// while the disk was full still begins with its heading.
TEST_F(full_disk_test, lines_lost_are_counted_and_none_is_torn)
{
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
    const std::vector<full_disk_case> cases = {
        {"a write fails partway", 1, 10485760},
        {"a file begun cannot take its heading", 2, 8192},
        // The line begun is cut off, and the count goes to the console.
        {"the sink ends on a full disk", 1, 10485760, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(copies());
        ASSERT_EQ(::ftruncate(console_, 0), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            int code = 4;
            try {
                code = log_on_a_full_disk(c);
            } catch (...) {
            }
            ::_exit(code);
        }
        ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "2: no small file system of its own; 3: it could not be filled; 4: an exception";

        const auto files = copied();
        ASSERT_EQ(files.size(), c.rotation_size == 8192 ? 2u : 1u);
        static const std::regex logged(R"(\[test\] line (\d+) x*)");
        static const std::regex count(R"(\[logger\] (\d+) lines? not written to a log file: .+)");
        int expected = 0; // the number of the next line written
        std::uint64_t lost = 0;
        std::string previous;
        for (const auto& [counter, file] : files) {
            const auto& [name, text] = file;
            SCOPED_TRACE(name);
            ASSERT_FALSE(text.empty());
            ASSERT_EQ(text.back(), '\n');
            const auto lines = lines_of(text);
            if (!previous.empty()) {
                EXPECT_EQ(message_of(lines.front()), "[test] heading (continued from " + previous + ")");
            }
            for (std::size_t i = previous.empty() ? 0 : 1; i < lines.size(); ++i) {
                const auto message = message_of(lines[i]);
                std::smatch m;
                if (std::regex_match(message, m, count)) {
                    lost += std::stoull(m[1]);
                    expected += std::stoi(m[1]);
                    continue;
                }
                ASSERT_TRUE(std::regex_match(message, m, logged)) << lines[i];
                // Whole, and in order after the count of those missing.
                ASSERT_EQ(message, "[test] line " + std::to_string(expected) + ' '
                                       + std::string(static_cast<std::size_t>(expected % 53), 'x'));
                ++expected;
            }
            previous = name;
        }
        if (!c.freed) {
            // What no file took is counted on the console at the end.
            std::smatch m;
            const auto console = console_text();
            ASSERT_TRUE(std::regex_search(console, m, std::regex(R"(\[logger\] (\d+) lines? not written to a log file)")))
                << console.substr(console.size() - std::min<std::size_t>(console.size(), 2000));
            lost += std::stoull(m[1]);
            expected += std::stoi(m[1]);
        }
        EXPECT_GT(lost, 0u);
        EXPECT_EQ(expected, before + (c.freed ? after : 0));
    }
}

// After a file could not be opened (a folder bears its name), Logs is moved
// away and a link to another folder put in its place, where a file bears the
// name of the next log file: the sink never reaches a file through the
// folder's path. The folder it held is let go once a file fails there again,
// and the link in its place is refused: the lines still reach the console.
TEST_F(line_sink_test, after_a_failed_open_reaches_nothing_through_a_link_in_the_folders_place)
{
    begin(10485760, {}, {std::chrono::milliseconds(10), std::chrono::milliseconds(40)});
    const auto next = orvi::logging::log_files::file_name(
        static_cast<long>(boost::gregorian::day_clock::local_day().day_number()), 0);
    fs::create_directory(folder() / next);
    const auto elsewhere = program_data_.path() / "elsewhere";
    orvi::test::write_file(elsewhere / next, "precious");
    BOOST_LOG_TRIVIAL(warning) << "[test] line before";
    boost::log::core::get()->flush();
    EXPECT_EQ(sink_->locked_backend()->failed_opens(), 1u);

    const auto moved = program_data_.path() / "moved";
    fs::rename(folder(), moved);
    fs::create_directory_symlink(elsewhere, folder());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; sink_->locked_backend()->failed_opens() < 3 && std::chrono::steady_clock::now() < deadline; ++i) {
        BOOST_LOG_TRIVIAL(warning) << "[test] line after " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end();

    EXPECT_EQ(orvi::test::read_file(elsewhere / next), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_symlink(folder()));
    EXPECT_NE(console_text().find("[test] line after 0"), std::string::npos);
}

// A folder where none can be made: "blocked" is a file.
class blocked_folder_test : public line_sink_test {
protected:
    void SetUp() override
    {
        line_sink_test::SetUp();
        orvi::test::write_file(blocker(), "");
    }

    fs::path blocker() const { return program_data_.path() / "blocked"; }
    fs::path blocked() const { return blocker() / "Logs"; }
};

// A file that cannot be opened is tried again after a wait, not at every
// line; the console still gets every line.
TEST_F(blocked_folder_test, is_not_tried_at_every_line)
{
    begin(10485760, {}, {std::chrono::hours(1), std::chrono::hours(1)}, blocked());
    for (int i = 0; i < 500; ++i) {
        BOOST_LOG_SEV(boost::log::trivial::logger::get(), i % 10 == 0 ? severity_level::warning : severity_level::info)
            << "[test] line " << i;
    }
    boost::log::core::get()->flush();
    EXPECT_EQ(sink_->locked_backend()->failed_opens(), 1u);
    EXPECT_EQ(occurrences(console_text(), "[test] line "), 500u);
}

// Once the folder can be made, the file that opens says how many lines it
// missed: every one logged before that the file does not hold.
TEST_F(blocked_folder_test, the_file_that_opens_at_last_counts_the_lines_missed)
{
    begin(10485760, {}, {std::chrono::milliseconds(10), std::chrono::milliseconds(40)}, blocked());
    constexpr int before = 40;
    for (int i = 0; i < before; ++i) {
        BOOST_LOG_TRIVIAL(info) << "[test] line " << i;
    }
    fs::remove(blocker());
    fs::create_directory(blocker());
    int after = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto file_of = [this] {
        boost::system::error_code ec;
        for (fs::directory_iterator it(blocked(), ec), end; !ec && it != end; ++it) {
            return orvi::test::read_file(it->path());
        }
        return std::string();
    };
    while (file_of().empty() && std::chrono::steady_clock::now() < deadline) {
        BOOST_LOG_TRIVIAL(warning) << "[test] line " << before + after++;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto text = file_of();
    const auto lines = lines_of(text);
    ASSERT_FALSE(lines.empty());
    const auto in_file = occurrences(text, "[test] line ");
    EXPECT_EQ(message_of(lines.front()), "[logger] " + std::to_string(before + after - in_file) +
                                             " lines not written to a log file: none could be opened");
    EXPECT_GE(sink_->locked_backend()->failed_opens(), 1u);
}

} // namespace
