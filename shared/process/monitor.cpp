#include "shared/process/monitor.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/process/search_path.hpp>

#include "shared/leftovers/record.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/platform/process.hpp"
#include "shared/platform/process_identity.hpp"
#include "shared/process/line_text.hpp"

namespace orvi::process {

namespace {

constexpr const char* tag = "[process_monitor] ";

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

} // namespace

bool something_exists_at(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    if (status.type() == boost::filesystem::status_error) {
        BOOST_LOG_TRIVIAL(error) << tag << "cannot read the status of '"
                                 << escaped(orvi::platform::path_to_utf8(path)) << "': " << error.message();
        return false;
    }
    return boost::filesystem::exists(status);
}

monitor::monitor(boost::filesystem::path executable_path, std::vector<std::string> argument_list)
    : executable(std::move(executable_path)),
      name(orvi::platform::path_to_utf8(executable.stem())),
      arguments(std::move(argument_list)),
      exit_timer(io_context)
{
}

monitor::monitor(const std::string& program_name, std::vector<std::string> argument_list)
    : executable(boost::process::search_path(program_name)),
      name(program_name),
      arguments(std::move(argument_list)),
      exit_timer(io_context)
{
}

monitor::~monitor()
{
    BOOST_LOG_TRIVIAL(trace) << tag << name << ": ~monitor";
    terminate();
}

void monitor::strip_line_endings(std::string& line)
{
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
}

void monitor::on_stdout_line(const std::string& line)
{
    BOOST_LOG_TRIVIAL(info) << tag << "[" << name << "] " << logged_output(line);
}

void monitor::on_stderr_line(const std::string& line)
{
    BOOST_LOG_TRIVIAL(error) << tag << "[" << name << "] " << logged_output(line);
}

bool monitor::start()
{
    if (reader_thread) {
        return true;
    }
    if (!something_exists_at(executable)) {
        return false;
    }
    // An empty argument would only be a separating blank on the command line.
    std::vector<std::string> kept;
    std::copy_if(arguments.begin(), arguments.end(), std::back_inserter(kept),
                 [](const std::string& argument) { return !argument.empty(); });
    try {
        stdout_pipe = std::make_unique<orvi::platform::output_pipe>(io_context);
        stderr_pipe = std::make_unique<orvi::platform::output_pipe>(io_context);
        child = std::make_unique<orvi::platform::child_process>(executable, kept, *stdout_pipe, *stderr_pipe);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << name << ": cannot start '"
                                 << escaped(orvi::platform::path_to_utf8(executable)) << "': " << escaped(trimmed(e.what()));
        stdout_pipe.reset();
        stderr_pipe.reset();
        return false;
    }
    // Its start time and boot tell it from a later process with its id. A
    // child the record could not take does not run on.
    if (const auto identity = orvi::platform::identity_of(child->id())) {
        if (!orvi::leftovers::record::instance().add_child(*identity)) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": ended at once: it could not be recorded";
            end_at_once();
            return false;
        }
    }

    ++run_id;
    stdout_buffer.clear();
    stderr_buffer.clear();
    open_streams = 2;
    exit_poll = std::chrono::milliseconds(10);
    read_stdout();
    read_stderr();
    try {
        reader_thread = std::make_unique<std::thread>([this] { run_reader(); });
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << name << ": cannot start the reader: " << escaped(e.what());
        const int id = child->id();
        end_at_once();
        orvi::leftovers::record::instance().remove_child(id);
        return false;
    }
    return true;
}

void monitor::end_at_once()
{
    child->terminate();
    try {
        child->wait();
    } catch (const std::exception&) {
    }
    child.reset();
    stdout_pipe.reset();
    stderr_pipe.reset();
    io_context.restart();
}

void monitor::terminate()
{
    if (!reader_thread) {
        return;
    }
    if (child) {
        if (const auto error = child->terminate()) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": terminate: [" << error.category().name() << "] "
                                     << error.message();
        }
    }
    io_context.stop();
    if (reader_thread->joinable()) {
        reader_thread->join();
    }
    if (child) {
        try {
            child->wait();
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": terminate: " << escaped(e.what());
        }
        orvi::leftovers::record::instance().remove_child(child->id());
        child.reset();
    }
    exit_timer.cancel();
    stdout_pipe.reset();
    stderr_pipe.reset();
    io_context.restart();
    reader_thread.reset();
}

void monitor::run_reader()
{
    for (;;) {
        try {
            io_context.run();
            return;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": reader: " << escaped(e.what());
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": reader failed";
        }
    }
}

void monitor::deliver_lines(std::string& buffer, line_handler handler)
{
    std::size_t begin = 0;
    for (std::size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', begin)) {
        std::string line = buffer.substr(begin, end - begin);
        begin = end + 1;
        strip_line_endings(line);
        try {
            (this->*handler)(line);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": line handler failed: " << escaped(e.what());
        } catch (...) {
            BOOST_LOG_TRIVIAL(error) << tag << name << ": line handler failed";
        }
    }
    // A partial line waits for its line feed.
    buffer.erase(0, begin);
}

void monitor::read_stdout()
{
    boost::asio::async_read_until(stdout_pipe->reader(), boost::asio::dynamic_buffer(stdout_buffer), "\n",
                                  [this, id = run_id](const boost::system::error_code& error, std::size_t) {
                                      if (id == run_id) {
                                          on_stdout_read(error);
                                      }
                                  });
}

void monitor::on_stdout_read(const boost::system::error_code& error)
{
    if (error) {
        // The child's end is closed; what follows the last line feed is dropped.
        on_stream_ended();
        return;
    }
    deliver_lines(stdout_buffer, &monitor::on_stdout_line);
    read_stdout();
}

void monitor::read_stderr()
{
    boost::asio::async_read_until(stderr_pipe->reader(), boost::asio::dynamic_buffer(stderr_buffer), "\n",
                                  [this, id = run_id](const boost::system::error_code& error, std::size_t) {
                                      if (id == run_id) {
                                          on_stderr_read(error);
                                      }
                                  });
}

void monitor::on_stderr_read(const boost::system::error_code& error)
{
    if (error) {
        on_stream_ended();
        return;
    }
    deliver_lines(stderr_buffer, &monitor::on_stderr_line);
    read_stderr();
}

void monitor::on_stream_ended()
{
    if (--open_streams == 0) {
        await_exit();
    }
}

// Both streams are closed: the child has ended or is ending. Reap it then,
// asking again after a growing pause, and leave the context without work.
void monitor::await_exit()
{
    if (!child || child->try_wait()) {
        return;
    }
    exit_timer.expires_after(exit_poll);
    exit_poll = std::min(exit_poll * 2, std::chrono::milliseconds(1000));
    exit_timer.async_wait([this, id = run_id](const boost::system::error_code& error) {
        if (!error && id == run_id) {
            await_exit();
        }
    });
}

} // namespace orvi::process
