#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/process/monitor.hpp"
#include "shared/process/openvpn/monitor_observers.hpp"

namespace orvi::process::openvpn {

// The OpenVPN program found beside the service ("OpenVPN" folder), under
// $ProgramFiles/OpenVPN/bin, or on PATH; empty (with a fatal log line) when
// none is.
boost::filesystem::path find_openvpn_executable();

// Runs OpenVPN and turns its output into signals. process_active, the later
// pending and connection_active signals and the line failures are emitted on
// the reader thread; start() emits pending and 711 on the caller's thread.
class monitor : public orvi::process::monitor, public orvi::auxiliary::observable<monitor_observers> {
public:
    explicit monitor(std::vector<std::string> arguments);
    ~monitor() override;

    bool start() override;
    void on_stdout_line(const std::string& line) override;
    void on_stderr_line(const std::string& line) override;
};

} // namespace orvi::process::openvpn
