#pragma once

namespace orvi::daemon {

// A daemon: the body of a service's worker thread.
class idaemon {
public:
    // The whole life of the daemon; 0 after a regular stop, 1 after a failure.
    virtual int start(int argc, char** argv) = 0;
    virtual void run() = 0;
    virtual void stop() = 0;

protected:
    idaemon() = default;
    virtual ~idaemon() = default;
};

} // namespace orvi::daemon
