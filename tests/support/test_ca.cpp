/*
 * Builds a throwaway certificate authority by running the openssl command line in a unique
 * temporary folder. make_ca writes self-signed CA certificates, make_leaf signs server
 * certificates with them, and run executes each command with its output going to a log that a
 * failure's exception carries. The constructor makes the CA and the localhost server certificate
 * in every case, and the other two only when the options ask for them. trust and distrust switch
 * SSL_CERT_FILE through a scoped_ssl_cert_file, and the destructor drops that guard before
 * deleting the folder.
 */
#include "tests/support/test_ca.hpp"

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "tests/support/program_data.hpp"

namespace orvi::test {

namespace fs = boost::filesystem;

namespace {

// Wraps a path in single quotes so that spaces in it survive the shell command.
std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

} // namespace

scoped_ssl_cert_file::scoped_ssl_cert_file(const fs::path& bundle)
{
    // Remembers the previous value so the destructor can restore it, or unset the variable when
    // there was none.
    if (const char* old = std::getenv("SSL_CERT_FILE")) {
        previous_ = old;
    }
    ::setenv("SSL_CERT_FILE", bundle.string().c_str(), 1);
}

scoped_ssl_cert_file::~scoped_ssl_cert_file()
{
    if (previous_) {
        ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
    } else {
        ::unsetenv("SSL_CERT_FILE");
    }
}

test_ca::test_ca() : test_ca(options{}) {}

test_ca::test_ca(options what)
{
    folder_ = fs::temp_directory_path() / fs::unique_path("orvi-ca-%%%%-%%%%-%%%%");
    fs::create_directories(folder_);
    // If any openssl command throws, the half-built folder is removed before the exception goes
    // on, because no destructor runs for a constructor that throws.
    try {
        ca_ = make_ca("ca", "velmod test CA");
        server_ = make_leaf("server", ca_, "localhost", "DNS:localhost,IP:127.0.0.1");
        if (what.wrong_host) {
            wrong_host_ = make_leaf("wrong_host", ca_, "wrong.host.invalid", "DNS:wrong.host.invalid");
        }
        if (what.untrusted) {
            untrusted_ca_ = make_ca("untrusted_ca", "velmod unrelated CA");
            untrusted_ = make_leaf("untrusted", *untrusted_ca_, "localhost", "DNS:localhost,IP:127.0.0.1");
        }
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

test_ca::~test_ca()
{
    // Restores SSL_CERT_FILE before the folder, and with it the bundle the variable names, is
    // deleted.
    trusted_.reset();
    boost::system::error_code ignored;
    fs::remove_all(folder_, ignored);
}

const certificate_files& test_ca::wrong_host() const
{
    if (!wrong_host_) {
        throw std::logic_error("test_ca: wrong_host not requested");
    }
    return *wrong_host_;
}

const certificate_files& test_ca::untrusted() const
{
    if (!untrusted_) {
        throw std::logic_error("test_ca: untrusted not requested");
    }
    return *untrusted_;
}

const fs::path& test_ca::untrusted_ca_file() const
{
    if (!untrusted_ca_) {
        throw std::logic_error("test_ca: untrusted not requested");
    }
    return untrusted_ca_->certificate;
}

void test_ca::trust()
{
    // Without this reset the new guard would be built first, saving the CA path, and the old
    // guard's destructor, run on assignment, would then put back the value from before trust.
    trusted_.reset();
    trusted_ = std::make_unique<scoped_ssl_cert_file>(ca_.certificate);
}

void test_ca::distrust()
{
    trusted_.reset();
}

certificate_files test_ca::make_ca(const std::string& name, const std::string& common_name)
{
    certificate_files files{folder_ / (name + ".pem"), folder_ / (name + ".key")};
    run("req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout " + quoted(files.key) +
        " -out " + quoted(files.certificate) + " -subj '/CN=" + common_name + "'" +
        " -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign");
    return files;
}

certificate_files test_ca::make_leaf(const std::string& name, const certificate_files& issuer,
                                     const std::string& common_name, const std::string& alt_names)
{
    certificate_files files{folder_ / (name + ".pem"), folder_ / (name + ".key")};
    const fs::path request = folder_ / (name + ".csr");
    const fs::path extensions = folder_ / (name + ".ext");
    write_file(extensions,
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=" + alt_names + "\n");
    run("req -new -newkey rsa:2048 -sha256 -nodes -keyout " + quoted(files.key) + " -out " +
        quoted(request) + " -subj '/CN=" + common_name + "'");
    run("x509 -req -sha256 -days 2 -in " + quoted(request) + " -CA " + quoted(issuer.certificate) +
        " -CAkey " + quoted(issuer.key) + " -set_serial " +
        std::to_string(std::hash<std::string>{}(name + folder_.string()) & 0xffffffffu) +
        " -extfile " + quoted(extensions) + " -out " + quoted(files.certificate));
    return files;
}

void test_ca::run(const std::string& arguments)
{
    const fs::path output = folder_ / "openssl.log";
    const std::string command = "openssl " + arguments + " >" + quoted(output) + " 2>&1";
    // Any nonzero status from system, including a shell that could not start, throws with the
    // openssl log attached.
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("test_ca: '" + command + "' failed: " + read_file(output));
    }
}

} // namespace orvi::test
