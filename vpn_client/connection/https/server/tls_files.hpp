#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/filesystem/path.hpp>

namespace velmo::connection::https::server {

// The text of a file that a setting names, read whole as a regular file of
// at most limit bytes (opened without blocking and without following a
// link) and only where administrators alone can change it and every folder
// above it (orvi::platform::read_administered_file); or why not, for the
// log.
struct named_text {
    std::string text;
    std::optional<std::string> fault;
};
named_text read_named_text(const boost::filesystem::path& path, std::size_t limit);

// The result of loading a certificate chain and its private key.
struct tls_load {
    // Ready to serve when both loaded and belong together.
    std::optional<boost::asio::ssl::context> context;
    // What did not load and why, such as "certificate '<path>': <reason>",
    // for the log.
    std::string failure;
    // Both loaded, but the key is not the certificate's.
    bool mismatch = false;
};

// Reads the certificate chain and the private key (PEM, never encrypted: no
// one is asked for a pass phrase) into context, a fresh one, each file
// read whole first with read_named_text, of at most limit bytes.
tls_load load_tls_files(const boost::filesystem::path& certificate, const boost::filesystem::path& key,
                        boost::asio::ssl::context context, std::size_t limit);

} // namespace velmo::connection::https::server
