#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/process/monitor.hpp"
#include "shared/process/stunnel/monitor_observers.hpp"

namespace orvi::process::stunnel {

// The stunnel client found beside the service ("stunnel" folder), under
// $ProgramFiles/stunnel/bin, or on PATH; empty when none is.
boost::filesystem::path find_stunnel_executable();

// Runs the stunnel client and turns its output into signals: active and 610
// on the reader thread, pending and 611 from start() on the caller's thread.
class monitor : public orvi::process::monitor, public orvi::auxiliary::observable<monitor_observers> {
public:
    explicit monitor(std::vector<std::string> arguments);
    ~monitor() override;

    bool start() override;
    void on_stdout_line(const std::string& line) override;
    void on_stderr_line(const std::string& line) override;
};

} // namespace orvi::process::stunnel
