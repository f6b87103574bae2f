#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

namespace orvi::test {

// Sets SSL_CERT_FILE for its lifetime and restores the previous value.
class scoped_ssl_cert_file {
public:
    explicit scoped_ssl_cert_file(const boost::filesystem::path& bundle);
    ~scoped_ssl_cert_file();
    scoped_ssl_cert_file(const scoped_ssl_cert_file&) = delete;
    scoped_ssl_cert_file& operator=(const scoped_ssl_cert_file&) = delete;

private:
    std::optional<std::string> previous_;
};

// A certificate with its private key, both PEM files.
struct certificate_files {
    boost::filesystem::path certificate;
    boost::filesystem::path key;
};

// A test certificate authority made with the openssl command line in a
// fresh temporary folder (removed by the destructor). Every key is 2048-bit
// RSA, every signature SHA-256.
//
//   server()       localhost certificate signed by the CA
//                  (SAN DNS:localhost, IP:127.0.0.1)
//   wrong_host()   certificate signed by the CA for another host name
//                  (SAN DNS:wrong.host.invalid only)
//   untrusted()    localhost certificate signed by a second, unrelated CA
class test_ca {
public:
    struct options {
        bool wrong_host = false;
        bool untrusted = false;
    };

    test_ca();
    explicit test_ca(options what);
    ~test_ca();
    test_ca(const test_ca&) = delete;
    test_ca& operator=(const test_ca&) = delete;

    const boost::filesystem::path& folder() const { return folder_; }
    // PEM file of the CA certificate (the bundle to trust).
    const boost::filesystem::path& ca_file() const { return ca_.certificate; }
    const certificate_files& server() const { return server_; }
    // Throw std::logic_error unless asked for in the options.
    const certificate_files& wrong_host() const;
    const certificate_files& untrusted() const;
    const boost::filesystem::path& untrusted_ca_file() const;

    // Sets SSL_CERT_FILE to ca_file() until the object is destroyed or
    // distrust() is called.
    void trust();
    void distrust();

private:
    certificate_files make_ca(const std::string& name, const std::string& common_name);
    certificate_files make_leaf(const std::string& name, const certificate_files& issuer,
                                const std::string& common_name, const std::string& alt_names);
    void run(const std::string& arguments);

    boost::filesystem::path folder_;
    certificate_files ca_;
    certificate_files server_;
    std::optional<certificate_files> wrong_host_;
    std::optional<certificate_files> untrusted_ca_;
    std::optional<certificate_files> untrusted_;
    std::unique_ptr<scoped_ssl_cert_file> trusted_;
};

} // namespace orvi::test
