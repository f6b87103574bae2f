#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace orvi::test {

// Debian's tinyproxy as an HTTP CONNECT proxy on 127.0.0.1 and a free port,
// with a generated configuration in a temporary folder. Started by the
// constructor (which waits until it listens; std::runtime_error when it does
// not), stopped by the destructor.
class tinyproxy {
public:
    struct options {
        // Basic authentication; without it every client on 127.0.0.1 may connect.
        std::optional<std::string> user;
        std::optional<std::string> password;
        // Ports a CONNECT may reach; empty: every port. Others are refused with 403.
        std::vector<unsigned short> connect_ports;
    };

    tinyproxy();
    explicit tinyproxy(options what);
    ~tinyproxy();
    tinyproxy(const tinyproxy&) = delete;
    tinyproxy& operator=(const tinyproxy&) = delete;

    unsigned short port() const { return port_; }
    // tinyproxy's own log so far.
    std::string log() const;

    struct process;

private:
    bool start(const options& what);

    boost::filesystem::path folder_;
    unsigned short port_ = 0;
    std::unique_ptr<process> process_;
};

} // namespace orvi::test
