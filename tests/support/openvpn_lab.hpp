#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tests/support/test_ca.hpp"

namespace orvi::test {

// The pieces of the real OpenVPN lab: a server of Debian's openvpn (TCP, tap,
// 127.0.0.1:1194, clients in 10.8.0.0/24) on the test CA's server
// certificate, and client profiles for it.

// Makes program_files the ProgramFiles folder, holding velmod's launcher of
// Debian's openvpn, and PATH the service's folder (ROUTE) and the system's.
void use_openvpn_launcher(const boost::filesystem::path& program_files);

// Writes folder/server.conf, whose server logs to the returned file; options
// are its protocol and device lines and whatever else it should push.
boost::filesystem::path write_openvpn_server_configuration(const boost::filesystem::path& folder, const test_ca& ca,
                                                           const std::string& options = "proto tcp-server\ndev tap\n");

// True once the server's log says it is ready, false after the timeout.
bool wait_for_openvpn_server(const boost::filesystem::path& log, std::chrono::milliseconds timeout);

// A client certificate of the CA for the public key (PEM), as the cloud
// issues one; its files go to folder.
std::string issue_client_certificate(const test_ca& ca, const boost::filesystem::path& folder,
                                     const std::string& public_key);

// A client profile for the server, up to its <ca> block.
std::string openvpn_profile_head(const test_ca& ca);

// The fake cloud's API v2 configuration document around another profile.
std::string v2_configuration_body(const std::string& profile);

// What Debian's openvpn makes of each client configuration file: it stops on
// an option it refuses (or a file it cannot read as a configuration) before
// it prints its version line, or on a list its TLS library cannot read, asks a person for a password or passphrase
// (and stops: it has no terminal), warns of one it ignores, or takes them
// all. Each is ended once it is past its passwords, in a network namespace
// of its own.
enum class openvpn_reading { takes, ignores, stops, asks, unknown };
struct openvpn_verdict {
    openvpn_reading reading = openvpn_reading::unknown;
    std::string output;
    // The line that says why it stops, what it asks for or what it ignores;
    // empty otherwise.
    std::string reason;
};
std::vector<openvpn_verdict> openvpn_reads(const std::vector<boost::filesystem::path>& configurations);

// What Debian's openvpn, the client of each configuration (its server
// "remote 127.0.0.1 1 udp"), does with a server of the CA's that offers only
// cipher suites without authentication or without encryption (TLS 1.2 at
// most, security level 0, asking for no client certificate and taking any
// login): whether its TLS handshake gets through, so that the server reads
// what the client sends over it (its peer info, and credentials when it has
// them). Each pair runs in a network namespace of its own.
struct openvpn_handshake {
    bool through = false;
    std::string server_output;
    std::string client_output;
};
std::vector<openvpn_handshake> openvpn_meets_unsound_server(const std::vector<boost::filesystem::path>& configurations,
                                                            const test_ca& ca);

} // namespace orvi::test
