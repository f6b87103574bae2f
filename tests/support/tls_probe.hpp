#pragma once

#include <chrono>
#include <string>

#include <boost/filesystem/path.hpp>

namespace orvi::test {

// DER bytes of the certificate a TLS server on 127.0.0.1:port presents in
// a complete handshake (peer not verified); empty when none completes.
std::string peer_certificate(unsigned short port);

// peer_certificate, tried until it succeeds or the time is up.
std::string wait_for_peer_certificate(unsigned short port, std::chrono::milliseconds limit);

// DER bytes of the first certificate of a PEM file; empty when unreadable.
std::string certificate_of_file(const boost::filesystem::path& pem);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(unsigned short port);

} // namespace orvi::test
