#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/process/imonitor.hpp"

namespace orvi::platform {
class child_process;
class output_pipe;
}

namespace orvi::process {

// True when something exists at the path (a folder too); false when nothing
// does or when its status cannot be read (that is logged).
bool something_exists_at(const boost::filesystem::path& path);

// Starts one child program with a fixed argument vector and hands every line
// it writes to the line handlers, on a reader thread of its own. The child is
// ended by terminate() or by the destructor; it is never restarted.
class monitor : public imonitor {
public:
    monitor(boost::filesystem::path executable, std::vector<std::string> arguments);
    // The executable is the program found on PATH under this name (empty
    // when none is).
    monitor(const std::string& name, std::vector<std::string> arguments);
    ~monitor() override;
    monitor(const monitor&) = delete;
    monitor& operator=(const monitor&) = delete;

    bool start() override;
    void terminate() override;

    // Log the line under the monitor's name: standard output at info,
    // standard error at error.
    void on_stdout_line(const std::string& line) override;
    void on_stderr_line(const std::string& line) override;

    // Removes every line feed and every carriage return from the line.
    static void strip_line_endings(std::string& line);

    const boost::filesystem::path& executable_path() const { return executable; }
    const std::string& child_name() const { return name; }

protected:
    boost::filesystem::path executable;
    std::string name;
    std::vector<std::string> arguments;

private:
    using line_handler = void (monitor::*)(const std::string&);
    // Hands every whole line of the buffer to the handler and keeps the rest.
    void deliver_lines(std::string& buffer, line_handler handler);

    void read_stdout();
    void on_stdout_read(const boost::system::error_code& error);
    void read_stderr();
    void on_stderr_read(const boost::system::error_code& error);
    // Both streams have ended: reap the child once it has exited.
    void on_stream_ended();
    void await_exit();
    void run_reader();
    // start() found that the child may not run: it is ended and reaped.
    void end_at_once();

    std::unique_ptr<std::thread> reader_thread;
    boost::asio::io_context io_context;
    std::unique_ptr<orvi::platform::child_process> child;
    std::unique_ptr<orvi::platform::output_pipe> stdout_pipe;
    std::unique_ptr<orvi::platform::output_pipe> stderr_pipe;
    std::string stdout_buffer;
    std::string stderr_buffer;
    boost::asio::steady_timer exit_timer;
    std::chrono::milliseconds exit_poll{0};
    int open_streams = 0;
    // Completions of an earlier run are ignored.
    unsigned run_id = 0;
};

} // namespace orvi::process
