#include "vpn_client/controller/key_pair.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "tests/support/log_capture.hpp"

namespace {

struct key_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using key_pointer = std::unique_ptr<EVP_PKEY, key_free>;

key_pointer read_key(const std::string& pem, bool is_private)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    return key_pointer(is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                  : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(key_pair, fresh_2048_bit_pair_in_pkcs8_and_subject_public_key_info)
{
    const auto [private_pem, public_pem] = velmo::controller::generate_rsa_key_pair(2048);
    EXPECT_TRUE(starts_with(private_pem, "-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(starts_with(public_pem, "-----BEGIN PUBLIC KEY-----\n"));
    ASSERT_FALSE(private_pem.empty());
    ASSERT_FALSE(public_pem.empty());
    EXPECT_EQ(private_pem.back(), '\n');
    EXPECT_EQ(public_pem.back(), '\n');
    EXPECT_NE(private_pem.find("-----END PRIVATE KEY-----\n"), std::string::npos);

    const auto private_key = read_key(private_pem, true);
    const auto public_key = read_key(public_pem, false);
    ASSERT_TRUE(private_key);
    ASSERT_TRUE(public_key);
    EXPECT_EQ(EVP_PKEY_get_base_id(private_key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(private_key.get()), 2048);
    EXPECT_EQ(EVP_PKEY_eq(private_key.get(), public_key.get()), 1);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(public_key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    // Every call makes a new pair.
    const auto second = velmo::controller::generate_rsa_key_pair(2048);
    EXPECT_NE(second.private_pem, private_pem);
    EXPECT_NE(second.public_pem, public_pem);
}

TEST(key_pair, a_size_the_library_refuses_fails_with_the_failing_step)
{
    struct row {
        int bits;
        std::string line;
    };
    // A size refused when it is set must not fall back to the default size.
    const row rows[] = {{100, "[crypto] unable to generate 100-bit RSA key"},
                        {0, "[crypto] unable to generate 0-bit RSA key"},
                        {-1, "[crypto] unable to generate key"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        orvi::test::log_capture log;
        try {
            velmo::controller::generate_rsa_key_pair(r.bits);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to generate rsa key");
        }
        EXPECT_TRUE(log.contains(boost::log::trivial::error, r.line));
    }
}

// A PEM write that fails, or that ends in a BIO holding nothing, fails the
// generation with the key it was writing; no half pair comes out.
TEST(key_pair, a_failed_or_empty_pem_write_fails_with_the_key_it_was_writing)
{
    // Real BIOs: a read-only memory BIO refuses writes, a null BIO keeps nothing.
    const std::function<BIO*()> memory = [] { return BIO_new(BIO_s_mem()); };
    const std::function<BIO*()> read_only = [] { return BIO_new_mem_buf("", 0); };
    const std::function<BIO*()> nothing = [] { return BIO_new(BIO_s_null()); };
    struct row {
        const char* name;
        std::function<BIO*()> private_output;
        std::function<BIO*()> public_output;
        std::string step;
    };
    const std::vector<row> rows = {
        {"private key write fails", read_only, memory, "unable to write private key"},
        {"public key write fails", memory, read_only, "unable to write public key"},
        {"private key written nowhere", nothing, memory, "unable to write private key"},
        {"public key written nowhere", memory, nothing, "unable to write public key"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int made = 0;
        velmo::controller::override_pem_output([&] { return ++made == 1 ? r.private_output() : r.public_output(); });
        orvi::test::log_capture log;
        try {
            velmo::controller::generate_rsa_key_pair(1024);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to generate rsa key");
        }
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[crypto] " + r.step});

        made = 0;
        try {
            velmo::controller::make_rsa_key_pair(1024, [] { return false; });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.step);
        }
        velmo::controller::override_pem_output(nullptr);
    }
    // Without the override the pair is written again.
    EXPECT_FALSE(velmo::controller::generate_rsa_key_pair(1024).public_pem.empty());
}

} // namespace
