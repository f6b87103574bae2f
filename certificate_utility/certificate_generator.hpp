#pragma once

#include <string>

namespace certificate_utility {

// Certificate files to write, as bits: pem is base + ".pem", der is base + ".cer".
enum certificate_format : unsigned {
    pem = 1,
    der = 2,
};

// Builds an RSA key and a self-signed certificate from the [req] section of
// an OpenSSL configuration file (read without following a link and without
// blocking: a regular file of at most 64 KiB), writes the requested
// certificate files and the unencrypted PKCS #8 private key (created readable
// by its owner only) beside their places and renames them over those only
// once all are written, so that a failed write leaves the old files as they
// were. True when every file was written; failures are logged under the tag
// "openssl".
bool generate_self_signed_certificate(const std::string& configuration_path,
                                      const std::string& private_key_path,
                                      const std::string& certificate_base_path,
                                      unsigned formats);

// Digest of the first PEM certificate in the file as upper-case hexadecimal
// byte pairs joined by ":". An unknown digest name falls back to SHA-256.
// On failure fingerprint is left unchanged and false is returned.
bool certificate_fingerprint(const std::string& certificate_path, const std::string& digest_name,
                             std::string& fingerprint);
// The same for a PEM certificate already read into pem; name says in log
// lines where it came from.
bool certificate_fingerprint_of_text(const std::string& pem, const std::string& name, const std::string& digest_name,
                                     std::string& fingerprint);

} // namespace certificate_utility
