#pragma once

namespace orvi::daemon {

// A daemon: the body of a service's worker thread.
class idaemon {
public:
    // What start returns: a stop by a signal, or a failure; a daemon may end
    // itself with a code of its own (end).
    static constexpr int stopped = 0;
    static constexpr int failed = 1;

    // The whole life of the daemon: stopped, failed, or the daemon's own code.
    virtual int start(int argc, char** argv) = 0;
    virtual void run() = 0;
    virtual void stop() = 0;

protected:
    idaemon() = default;
    virtual ~idaemon() = default;
};

} // namespace orvi::daemon
