/*
 * Probes a loopback TLS server from a test. peer_certificate connects without verification,
 * completes a handshake and returns the server's certificate as DER bytes, and
 * wait_for_peer_certificate retries it until a deadline. certificate_of_file reads a PEM file into
 * the same DER form, so the two can be compared byte for byte, and port_accepts checks only that a
 * TCP connect succeeds.
 */
#include "tests/support/tls_probe.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace orvi::test {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

// i2d_X509 allocates the output buffer itself; a null certificate or a failed encoding gives an
// empty string.
std::string der(X509* certificate)
{
    if (certificate == nullptr) {
        return {};
    }
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0) {
        return {};
    }
    std::string result(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return result;
}

net::ip::tcp::endpoint loopback(unsigned short port)
{
    return {net::ip::make_address("127.0.0.1"), port};
}

} // namespace

std::string peer_certificate(unsigned short port)
{
    net::io_context context;
    ssl::context tls(ssl::context::tls_client);
    // Verification is off so the certificate can be read whether or not it is trusted.
    tls.set_verify_mode(ssl::verify_none);
    ssl::stream<net::ip::tcp::socket> stream(context, tls);
    boost::system::error_code error;
    stream.lowest_layer().connect(loopback(port), error);
    if (error) {
        return {};
    }
    stream.handshake(ssl::stream_base::client, error);
    if (error) {
        return {};
    }
    // The get1 call returns a new reference that is freed below; X509_free does nothing when the
    // server sent no certificate.
    X509* peer = SSL_get1_peer_certificate(stream.native_handle());
    std::string result = der(peer);
    X509_free(peer);
    stream.lowest_layer().close(error);
    return result;
}

std::string wait_for_peer_certificate(unsigned short port, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string certificate = peer_certificate(port);
        // An empty result counts as a failed try; the last try's result is returned even when it
        // is empty.
        if (!certificate.empty() || std::chrono::steady_clock::now() >= end) {
            return certificate;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string certificate_of_file(const boost::filesystem::path& pem)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem.string().c_str(), "r"), &std::fclose);
    if (!file) {
        return {};
    }
    X509* certificate = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
    std::string result = der(certificate);
    X509_free(certificate);
    return result;
}

bool port_accepts(unsigned short port)
{
    net::io_context context;
    net::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect(loopback(port), error);
    return !error;
}

} // namespace orvi::test
