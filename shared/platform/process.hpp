#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/process/async_pipe.hpp>
#endif

namespace orvi::platform {

// A pipe for one output stream of a child: the reading end is ours, for
// asynchronous reads on the I/O context; the writing end goes to the child
// when it starts and is closed here then. On Windows it is a named pipe of a
// random name, made for this one child (first instance only, no remote
// clients, open to SYSTEM and Administrators only), whose child end is not
// overlapped. Throws std::system_error when it cannot be made.
class output_pipe {
public:
#ifdef _WIN32
    using reader_type = boost::asio::windows::stream_handle;
#else
    using reader_type = boost::process::async_pipe;
#endif

    explicit output_pipe(boost::asio::io_context& context);
    ~output_pipe();
    output_pipe(const output_pipe&) = delete;
    output_pipe& operator=(const output_pipe&) = delete;

    reader_type& reader() { return reader_; }
    // False once the child has its copy of the writing end.
    bool child_end_open() const;

private:
    friend class child_process;
    void close_child_end();

    reader_type reader_;
#ifdef _WIN32
    void* child_end_ = nullptr;
#endif
};

// A child process started from a command line, never through a shell. The
// program is the first word, looked up on the search path; its standard input
// is the null device, its standard output and error go to the write ends of
// the two pipes (closed here once it runs), and it gets no other handle of
// ours. On POSIX
// it leads a process group of its own. A child still running when this object
// is destroyed is ended; a child is always reaped.
class child_process {
public:
    // Throws boost::process::process_error (a std::system_error carrying the
    // system's error code) with the text " CreateProcess failed" when the
    // program cannot be started.
    child_process(const std::string& command_line, output_pipe& std_out, output_pipe& std_err);
    // The program at this path (not looked up) with these arguments, each
    // reaching the child as one argument, blanks and quotes included. Throws
    // as above.
    child_process(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
                  output_pipe& std_out, output_pipe& std_err);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Process id.
    int id() const;

    // Blocks until the child has ended; its exit code. A child ended by a
    // signal gives 128 plus the signal's number. What is left of its group
    // (its job object on Windows) is ended before the child is reaped.
    int wait();

    // True once the child has ended and has been reaped as wait() does;
    // never blocks.
    bool try_wait();

    // Ends the child and whatever it started (its process group on POSIX,
    // its job object on Windows) at once; wait() still reaps it. Once the
    // child has been reaped it does nothing: its group number may belong to
    // another group by then. The system's error, if any.
    std::error_code terminate();

    struct state;

private:
    // Ends what is left of the ended child's group, then reaps the child.
    void reap();

    std::unique_ptr<state> state_;
};

} // namespace orvi::platform
