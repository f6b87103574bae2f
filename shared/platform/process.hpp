#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/process/async_pipe.hpp>

namespace orvi::platform {

// A child process started from a command line, never through a shell. The
// program is the first word, looked up on the search path; it gets no
// standard input, its standard output and error go to the write ends of the
// two pipes (closed here once it runs), and no other handle of ours. On POSIX
// it leads a process group of its own. A child still running when this object
// is destroyed is ended; a child is always reaped.
class child_process {
public:
    // Throws boost::process::process_error (a std::system_error carrying the
    // system's error code) with the text " CreateProcess failed" when the
    // program cannot be started.
    child_process(const std::string& command_line, boost::process::async_pipe& std_out,
                  boost::process::async_pipe& std_err);
    // The program at this path (not looked up) with these arguments, each
    // reaching the child as one argument, blanks and quotes included. Throws
    // as above.
    child_process(const boost::filesystem::path& program, const std::vector<std::string>& arguments,
                  boost::process::async_pipe& std_out, boost::process::async_pipe& std_err);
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
