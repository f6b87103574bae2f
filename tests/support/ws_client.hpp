#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvi::test {

// A WebSocket client over TLS (server not verified) for 127.0.0.1:port.
// Every operation waits at most the given time; an operation that times out
// leaves the client unusable.
class ws_client {
public:
    struct options {
        std::string origin;       // sent as Origin when not empty
        std::string version = "13";
        int receive_buffer = 0;   // SO_RCVBUF when not 0
        std::string other_origin{}; // a second Origin field when not empty
        std::string key{};          // sent as Sec-WebSocket-Key instead of a fresh one when not empty
    };

    explicit ws_client(unsigned short port);
    ws_client(unsigned short port, options what);
    ~ws_client();
    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    // TLS and opening handshake; true on success. status() is the HTTP
    // status of the server's answer, error() the failure.
    bool connect(std::chrono::milliseconds limit = std::chrono::seconds(10));
    unsigned status() const;

    // The next message, or nothing on an error, a close or the time limit.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool send_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends a ping; the pong is seen by a later read.
    bool ping(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool pong_received() const;
    // Close handshake; true when the server answered it.
    bool close(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same with the given close code; close_code() is then the code of
    // the server's close frame (0 when it sent none with a code).
    bool close(std::uint16_t code, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::uint16_t close_code() const;

    // The last failure: the error text, "timeout" or empty.
    const std::string& error() const;
    // True when the last read ended because the server closed the
    // connection (with or without a close frame).
    bool closed() const;

private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace orvi::test
