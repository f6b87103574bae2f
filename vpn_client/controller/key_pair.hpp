#pragma once

#include <string>
#include <utility>

namespace velmo::controller {

// A fresh RSA key pair of the given size: first the private key (unencrypted
// PKCS#8 PEM), then the public key (SubjectPublicKeyInfo PEM). Throws
// std::runtime_error "Failed to generate rsa key" after logging the failing
// step under "crypto".
std::pair<std::string, std::string> generate_rsa_key_pair(int bits);

} // namespace velmo::controller
