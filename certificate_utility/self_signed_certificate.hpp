#pragma once

#include <string>

#include "certificate_utility/openssl_objects.hpp"

namespace certificate_utility {

// A certificate and the key it was signed with.
struct self_signed {
    x509_ptr certificate;
    key_ptr key;
};

// Parses OpenSSL configuration text, from memory, and builds an RSA key and a
// self-signed certificate from its [req] section: default_days,
// default_md, default_bits, the distinguished_name section and the
// x509_extensions section. The text is handed to OpenSSL as it is: checking
// it first is the caller's. name is where it came from, in log lines. Both
// members are empty when it fails, after a line saying why.
self_signed make_self_signed(const std::string& configuration_text, const std::string& name);

} // namespace certificate_utility
