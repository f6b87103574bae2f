#pragma once

#include <string>

namespace orvi::process {

// A supervised child program whose output is read line by line.
class imonitor {
public:
    // Starts the child once; true when it runs (or already ran), false when
    // it could not be started.
    virtual bool start() = 0;
    // Ends the child and stops reading; harmless when nothing runs.
    virtual void terminate() = 0;
    virtual ~imonitor() = default;
    // One line of the child's standard output / standard error, without its
    // line ending. Called on the monitor's reader thread.
    virtual void on_stdout_line(const std::string& line) = 0;
    virtual void on_stderr_line(const std::string& line) = 0;
};

} // namespace orvi::process
