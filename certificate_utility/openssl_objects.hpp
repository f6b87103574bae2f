/*
 * Ties each OpenSSL object type to its own release function, so that every object built by the
 * certificate code is freed on every early return without explicit cleanup. bio_ptr uses
 * BIO_free_all, which also frees any BIOs chained behind the one held.
 */
#pragma once

#include <memory>

#include <boost/log/trivial.hpp>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// The generator's log records, under the tag "openssl".
#define OPENSSL_LOG(severity) BOOST_LOG_TRIVIAL(severity) << "[openssl] "

namespace certificate_utility {

// OpenSSL's objects, each released by its own call.
template <auto release>
struct releaser {
    // The release function is fixed in the type, so the deleter carries no state. Because it is a
    // template, the same releaser serves any pointer type the function accepts.
    template <typename T>
    void operator()(T* object) const { release(object); }
};

using conf_ptr = std::unique_ptr<CONF, releaser<NCONF_free>>;
using x509_ptr = std::unique_ptr<X509, releaser<X509_free>>;
using name_ptr = std::unique_ptr<X509_NAME, releaser<X509_NAME_free>>;
using integer_ptr = std::unique_ptr<ASN1_INTEGER, releaser<ASN1_INTEGER_free>>;
using key_ptr = std::unique_ptr<EVP_PKEY, releaser<EVP_PKEY_free>>;
using key_context_ptr = std::unique_ptr<EVP_PKEY_CTX, releaser<EVP_PKEY_CTX_free>>;
using bio_ptr = std::unique_ptr<BIO, releaser<BIO_free_all>>;

} // namespace certificate_utility
