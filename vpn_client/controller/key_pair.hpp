#pragma once

#include <functional>
#include <string>

#include <openssl/types.h>

namespace velmo::controller {

// An RSA key pair as PEM texts: the private key (unencrypted PKCS#8) and the
// public key (SubjectPublicKeyInfo). The private key's text is cleared when
// the pair goes; a pair is moved, never copied.
struct rsa_key_pair {
    std::string private_pem;
    std::string public_pem;

    rsa_key_pair(std::string private_key, std::string public_key);
    rsa_key_pair(rsa_key_pair&&) = default;
    rsa_key_pair(const rsa_key_pair&) = delete;
    rsa_key_pair& operator=(const rsa_key_pair&) = delete;
    rsa_key_pair& operator=(rsa_key_pair&&) = delete;
    ~rsa_key_pair();
};

// A fresh RSA key pair of the given size. Throws std::runtime_error "Failed
// to generate rsa key" after logging the failing step under "crypto".
rsa_key_pair generate_rsa_key_pair(int bits);

// The same for work in the background: logs nothing, throws
// std::runtime_error naming the failing step, and gives up early (throwing)
// once stopping answers true.
rsa_key_pair make_rsa_key_pair(int bits, const std::function<bool()>& stopping);

// While set, the PEM texts are written into the BIOs that make returns, the
// private key's first, instead of memory BIOs (a test seam).
void override_pem_output(std::function<BIO*()> make);

} // namespace velmo::controller
