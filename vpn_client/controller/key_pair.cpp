#include "vpn_client/controller/key_pair.hpp"

#include <memory>
#include <stdexcept>

#include <boost/log/trivial.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace velmo::controller {

namespace {

struct bio_free {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct context_free {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

[[noreturn]] void fail(const std::string& line)
{
    BOOST_LOG_TRIVIAL(error) << "[crypto] " << line;
    throw std::runtime_error("Failed to generate rsa key");
}

std::string contents(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

std::pair<std::string, std::string> generate_rsa_key_pair(int bits)
{
    std::unique_ptr<BIO, bio_free> private_bio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, bio_free> public_bio(BIO_new(BIO_s_mem()));
    if (!private_bio || !public_bio) {
        fail("unable to create BIO");
    }
    std::unique_ptr<EVP_PKEY_CTX, context_free> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context) {
        fail("unable to create EVP_PKEY_CTX");
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        fail("unable to init EVP_PKEY");
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0) {
        fail("unable to generate " + std::to_string(bits) + "-bit RSA key");
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(context.get(), &generated) <= 0) {
        fail("unable to generate key");
    }
    std::unique_ptr<EVP_PKEY, key_free> key(generated);
    PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(public_bio.get(), key.get());
    return {contents(private_bio.get()), contents(public_bio.get())};
}

} // namespace velmo::controller
