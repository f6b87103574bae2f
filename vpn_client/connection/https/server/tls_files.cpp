#include "vpn_client/connection/https/server/tls_files.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "shared/logging/quoted.hpp"
#include "shared/platform/administered_file.hpp"

namespace velmo::connection::https::server {

namespace {

std::string described(const boost::system::error_code& error)
{
    return std::string("[") + error.category().name() + "] " + error.message();
}

// OpenSSL would ask the terminal for the pass phrase of an encrypted key.
std::string no_pass_phrase(std::size_t, boost::asio::ssl::context::password_purpose)
{
    return std::string();
}

std::string named(const char* what, const boost::filesystem::path& path)
{
    return std::string(what) + " '" + orvi::logging::quoted(path.string()) + "'";
}

} // namespace

named_text read_named_text(const boost::filesystem::path& path, std::size_t limit)
{
    named_text result;
    boost::system::error_code error;
    std::string fault;
    const auto read = orvi::platform::read_administered_file(path, result.text, error, limit, fault);
    if (read == orvi::platform::file_read::read) {
        return result;
    }
    if (read == orvi::platform::file_read::failed && error == boost::system::errc::file_too_large) {
        result.fault = "larger than " + std::to_string(limit) + " bytes";
        return result;
    }
    result.fault = "not a file that only administrators can change: " + fault;
    return result;
}

tls_load load_tls_files(const boost::filesystem::path& certificate, const boost::filesystem::path& key,
                        boost::asio::ssl::context context, std::size_t limit)
{
    tls_load result;
    const auto chain = read_named_text(certificate, limit);
    if (chain.fault) {
        result.failure = named("certificate", certificate) + ": " + *chain.fault;
        return result;
    }
    const auto pem = read_named_text(key, limit);
    if (pem.fault) {
        result.failure = named("private key", key) + ": " + *pem.fault;
        return result;
    }
    context.set_password_callback(no_pass_phrase);
    boost::system::error_code error;
    context.use_certificate_chain(boost::asio::buffer(chain.text), error);
    if (error) {
        result.failure = named("certificate", certificate) + ": " + described(error);
        return result;
    }
    context.use_private_key(boost::asio::buffer(pem.text), boost::asio::ssl::context::pem, error);
    if (error) {
        // A key that loads into a context of its own is sound, only not the certificate's.
        boost::asio::ssl::context alone(boost::asio::ssl::context::tls_server);
        alone.set_password_callback(no_pass_phrase);
        boost::system::error_code ignored;
        alone.use_private_key(boost::asio::buffer(pem.text), boost::asio::ssl::context::pem, ignored);
        result.mismatch = !ignored;
        result.failure = named("private key", key) + ": " +
                         (result.mismatch ? std::string("not the key of the certificate") : described(error));
        return result;
    }
    result.context.emplace(std::move(context));
    return result;
}

} // namespace velmo::connection::https::server
