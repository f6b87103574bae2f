#include "vpn_client/controller/key_pair.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/log/trivial.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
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

// The step that failed.
struct key_generation_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::mutex output_mutex;
std::function<BIO*()> output_override;

// A memory BIO for a PEM text, or what the override makes.
BIO* new_output()
{
    std::function<BIO*()> make;
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        make = output_override;
    }
    return make ? make() : BIO_new(BIO_s_mem());
}

// The PEM text written into bio; throws naming what when the write failed or wrote nothing.
std::string contents(BIO* bio, int written, const char* what)
{
    char* data = nullptr;
    const long size = written == 1 ? BIO_get_mem_data(bio, &data) : 0;
    if (size <= 0 || data == nullptr) {
        ERR_clear_error();
        throw key_generation_error(std::string("unable to write ") + what);
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// Called by the prime search again and again: 0 ends the generation.
int keep_generating(EVP_PKEY_CTX* context)
{
    const auto* stopping = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(context));
    return stopping && *stopping && (*stopping)() ? 0 : 1;
}

// OpenSSL clears the memory BIOs and the key's numbers when it frees them.
rsa_key_pair generate_key_pair(int bits, const std::function<bool()>* stopping)
{
    std::unique_ptr<BIO, bio_free> private_bio(new_output());
    std::unique_ptr<BIO, bio_free> public_bio(new_output());
    if (!private_bio || !public_bio) {
        throw key_generation_error("unable to create BIO");
    }
    std::unique_ptr<EVP_PKEY_CTX, context_free> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context) {
        throw key_generation_error("unable to create EVP_PKEY_CTX");
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        throw key_generation_error("unable to init EVP_PKEY");
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0) {
        throw key_generation_error("unable to generate " + std::to_string(bits) + "-bit RSA key");
    }
    if (stopping) {
        EVP_PKEY_CTX_set_app_data(context.get(), const_cast<std::function<bool()>*>(stopping));
        EVP_PKEY_CTX_set_cb(context.get(), keep_generating);
    }
    EVP_PKEY* generated = nullptr;
    if (EVP_PKEY_keygen(context.get(), &generated) <= 0) {
        throw key_generation_error("unable to generate key");
    }
    std::unique_ptr<EVP_PKEY, key_free> key(generated);
    const int private_written =
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    rsa_key_pair pair(contents(private_bio.get(), private_written, "private key"), std::string());
    pair.public_pem = contents(public_bio.get(), PEM_write_bio_PUBKEY(public_bio.get(), key.get()), "public key");
    return pair;
}

} // namespace

rsa_key_pair::rsa_key_pair(std::string private_key, std::string public_key)
    : private_pem(std::move(private_key)), public_pem(std::move(public_key))
{
}

rsa_key_pair::~rsa_key_pair()
{
    // Up to the capacity: a text that shrank leaves key bytes beyond its size.
    private_pem.resize(private_pem.capacity());
    OPENSSL_cleanse(private_pem.data(), private_pem.size());
}

rsa_key_pair generate_rsa_key_pair(int bits)
{
    try {
        return generate_key_pair(bits, nullptr);
    } catch (const key_generation_error& e) {
        BOOST_LOG_TRIVIAL(error) << "[crypto] " << e.what();
        throw std::runtime_error("Failed to generate rsa key");
    }
}

rsa_key_pair make_rsa_key_pair(int bits, const std::function<bool()>& stopping)
{
    return generate_key_pair(bits, &stopping);
}

void override_pem_output(std::function<BIO*()> make)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    output_override = std::move(make);
}

} // namespace velmo::controller
