#include "certificate_utility/generate_action.hpp"

#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "certificate_utility/certificate_generator.hpp"
#include "certificate_utility/log_text.hpp"
#include "shared/platform/environment.hpp"
#include "vpn_client/configuration/configuration.hpp"

namespace certificate_utility {

namespace fs = boost::filesystem;
using velmo::configuration::configuration;

fs::path beside_executable(const fs::path& path)
{
    if (path.is_absolute()) {
        return path;
    }
    return orvi::platform::executable_directory() / path;
}

bool generate_pair()
{
    auto& settings = configuration::instance();
    const fs::path certificate = beside_executable(settings.get(configuration::rest_ssl_certificate));
    const fs::path key = beside_executable(settings.get(configuration::rest_ssl_private_key));
    const fs::path openssl = beside_executable(settings.get(configuration::rest_ssl_configuration));

    boost::system::error_code ec;
    const bool exists = fs::exists(openssl, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        std::cerr << "OpenSSL configuration file '" << printed_path(openssl) << "' cannot be checked: " << ec.message()
                  << "." << std::endl;
        return false;
    }
    if (!exists) {
        std::cerr << "OpenSSL configuration file '" << printed_path(openssl) << "' does not exist." << std::endl;
        return false;
    }

    const fs::path base = certificate.parent_path() / certificate.stem();
    if (!settings.is_default(configuration::rest_ssl_certificate)) {
        std::cerr << "Refusing to generate a certificate and private key pair: '" << printed_path(base)
                  << "' is not the default location." << std::endl;
        return false;
    }
    if (!settings.is_default(configuration::rest_ssl_private_key)) {
        std::cerr << "Refusing to generate a certificate and private key pair: '" << printed_path(key)
                  << "' is not the default location." << std::endl;
        return false;
    }
    return generate_self_signed_certificate(openssl.string(), key.string(), base.string(), pem | der);
}

} // namespace certificate_utility
