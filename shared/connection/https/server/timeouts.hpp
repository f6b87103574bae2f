#pragma once

#include <chrono>

namespace orvi::connection::https::server {

// How long a server session waits on its client, and the server on its
// certificate. Set before the server starts; tests shorten them.
struct timeouts {
    // A handshake holds one of the few places the listener gives to
    // handshakes: shorter than a request, still ample for a loaded machine.
    std::chrono::milliseconds handshake{10000}; // TLS handshake
    std::chrono::milliseconds request{30000};   // one request, from the end of the previous answer
    std::chrono::milliseconds write{30000};     // one answer
    std::chrono::milliseconds shutdown{5000};   // TLS close
    std::chrono::milliseconds tls_retry{60000}; // next load of certificate and key while none could be loaded

    static timeouts& current()
    {
        static timeouts value;
        return value;
    }
};

} // namespace orvi::connection::https::server
