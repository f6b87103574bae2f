/*
 * Builds an RSA key and a self-signed certificate from OpenSSL configuration text held in memory.
 * make_self_signed parses the text into a CONF and passes it to build. build reads the [req] keys
 * in a fixed order: validity, serial, distinguished name, extensions, digest and key size. It then
 * generates the key, sets the public key and signs. Missing or unusable optional settings fall
 * back to defaults with a warning. Any OpenSSL failure returns an empty pair after an error line.
 */
#include "certificate_utility/self_signed_certificate.hpp"

#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "certificate_utility/log_text.hpp"

namespace certificate_utility {

namespace {

// Every key is read from this section, and the log lines name keys as "req.<key>".
constexpr const char* section = "req";
constexpr int default_days = 30;
constexpr const char* default_digest = "sha512";
constexpr int default_bits = 2048;
// Key sizes below this are replaced by default_bits instead of being passed to key generation.
constexpr int minimum_bits = 512;

// Warning text for an absent key. For example, missing("default_days", "30") yields "configuration
// is missing 'req.default_days': falling back to default '30'".
std::string missing(const std::string& key, const std::string& fallback)
{
    return "configuration is missing '" + std::string(section) + "." + key + "': falling back to default '" +
           fallback + "'";
}

// The value passes through log_text before it is quoted, because it comes straight from the
// configuration text.
std::string invalid(const std::string& key, const std::string& value, const std::string& fallback)
{
    return "configuration '" + std::string(section) + "." + key + "' value '" + log_text(value) +
           "' is invalid: falling back to default '" + fallback + "'";
}

// A number of [req] that fits a signed 32-bit integer.
std::optional<int> number(CONF* conf, const char* key)
{
    // NCONF_get_number_e fails when the key is absent or not numeric. long may be wider than 32
    // bits, so a value such as 4294967296 is also refused. Callers treat every refusal as a
    // missing key and use the default.
    long value = 0;
    if (NCONF_get_number_e(conf, section, key, &value) != 1 || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<std::string> text(CONF* conf, const char* key)
{
    // A null return means the key was not found. The caller decides whether that is fatal
    // (distinguished_name) or falls back to a default (x509_extensions, default_md).
    const char* value = NCONF_get_string(conf, section, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

conf_ptr parse_configuration(const std::string& configuration_text, const std::string& name)
{
    // The memory BIO reads configuration_text in place, so the string must outlive it. The int
    // cast is why make_self_signed rejects text longer than INT_MAX first.
    conf_ptr conf(NCONF_new(nullptr));
    const bio_ptr memory(
        BIO_new_mem_buf(configuration_text.data(), static_cast<int>(configuration_text.size())));
    if (!conf || !memory) {
        OPENSSL_LOG(error) << "unable to create CONF structure";
        return nullptr;
    }
    // NCONF_load_bio reports a syntax error's line through error_line. If the value stays below 1,
    // the failure is reported without a line.
    long error_line = -1;
    if (NCONF_load_bio(conf.get(), memory.get(), &error_line) > 0) {
        return conf;
    }
    if (error_line >= 1) {
        OPENSSL_LOG(error) << "syntax error in configuration file '" << log_text(name) << "' on line: " << error_line;
    } else {
        OPENSSL_LOG(error) << "unable to load configuration file '" << log_text(name) << "'";
    }
    return nullptr;
}

name_ptr make_distinguished_name(CONF* conf, const std::string& name_section)
{
    name_ptr name(X509_NAME_new());
    if (!name) {
        OPENSSL_LOG(error) << "unable to create X509_NAME structure";
        return nullptr;
    }
    // A distinguished_name key that points at a section which does not exist makes this return
    // null.
    STACK_OF(CONF_VALUE)* values = NCONF_get_section(conf, name_section.c_str());
    if (values == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
        const CONF_VALUE* value = sk_CONF_VALUE_value(values, i);
        // Each entry of the section is appended (loc -1) as a new RDN (set 0) in file order, as
        // UTF-8. An entry that OpenSSL rejects, such as an unknown attribute name, is skipped with
        // a warning rather than failing the whole name.
        if (X509_NAME_add_entry_by_txt(name.get(), value->name, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value->value), -1, -1, 0) != 1) {
            OPENSSL_LOG(warning) << "unable to add attribute '" << log_text(value->name)
                                 << "' to distinguished name with value '" << log_text(value->value) << "'";
        }
    }
    // Fails only when no entry at all was added, including the case where every entry was
    // rejected.
    if (X509_NAME_entry_count(name.get()) == 0) {
        OPENSSL_LOG(error) << "distinguished name configuration has no values";
        return nullptr;
    }
    return name;
}

bool add_v3_extensions(X509* certificate, CONF* conf, const std::string& extension_section)
{
    // Extensions belong to version 3 certificates, so the version is set before any are added.
    if (X509_set_version(certificate, X509_VERSION_3) != 1) {
        OPENSSL_LOG(error) << "unable to set version to V3";
        return false;
    }
    X509V3_CTX context;
    // The certificate is passed as both issuer and subject because it signs itself.
    // X509V3_set_nconf lets extension values refer to other sections of the same configuration.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509V3_set_nconf(&context, conf);
    if (X509V3_EXT_add_nconf(conf, &context, extension_section.c_str(), certificate) != 1) {
        OPENSSL_LOG(error) << "unable to load extension section '" << log_text(extension_section) << "'";
        return false;
    }
    return true;
}

key_ptr generate_rsa_key(int bits)
{
    // The order is fixed: create the context, initialise it for key generation, set the size, then
    // generate.
    key_context_ptr context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!context) {
        OPENSSL_LOG(error) << "unable to create EVP_PKEY_CTX";
        return nullptr;
    }
    if (EVP_PKEY_keygen_init(context.get()) <= 0) {
        OPENSSL_LOG(error) << "unable to init EVP_PKEY";
        return nullptr;
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) < 0) {
        OPENSSL_LOG(error) << "unable to generate " << bits << "-bit RSA key";
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) <= 0) {
        // key may still be null here, and EVP_PKEY_free accepts null.
        EVP_PKEY_free(key);
        OPENSSL_LOG(error) << "unable to generate key";
        return nullptr;
    }
    return key_ptr(key);
}

// The certificate, signed with its key, from the loaded configuration.
self_signed build(CONF* conf)
{
    x509_ptr certificate(X509_new());
    if (!certificate) {
        OPENSSL_LOG(error) << "unable to create X509 structure";
        return {};
    }

    auto days = number(conf, "default_days");
    if (!days) {
        OPENSSL_LOG(warning) << missing("default_days", std::to_string(default_days));
        days = default_days;
    }
    // The certificate becomes valid now, with an offset of zero seconds.
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr) {
        OPENSSL_LOG(error) << "unable to set start time";
        return {};
    }
    // Counted in days, not seconds, so that a validity beyond 68 years is
    // carried instead of overflowing.
    if (X509_time_adj_ex(X509_getm_notAfter(certificate.get()), *days, 0, nullptr) == nullptr) {
        OPENSSL_LOG(error) << "unable to set end time";
        return {};
    }

    // Seconds since 1970, 64-bit so that it stays positive after 2038.
    const integer_ptr serial(ASN1_INTEGER_new());
    // For example, a run at time 1700000000 gets serial 1700000000.
    if (!serial || ASN1_INTEGER_set_int64(serial.get(), static_cast<int64_t>(std::time(nullptr))) != 1) {
        OPENSSL_LOG(error) << "unable to generate serial number";
        return {};
    }
    if (X509_set_serialNumber(certificate.get(), serial.get()) != 1) {
        OPENSSL_LOG(error) << "unable to set serial number";
        return {};
    }

    // This is the only [req] key without a default, because a certificate needs a subject.
    const auto name_section = text(conf, "distinguished_name");
    if (!name_section) {
        OPENSSL_LOG(error) << "configuration is missing '" << section << ".distinguished_name"
                           << "': no distinguished name configuration found";
        return {};
    }
    const name_ptr name = make_distinguished_name(conf, *name_section);
    if (!name) {
        return {};
    }
    // Issuer and subject are the same name, which makes the certificate self-issued. Both setters
    // copy the name, so it can be freed when name goes out of scope.
    X509_set_issuer_name(certificate.get(), name.get());
    X509_set_subject_name(certificate.get(), name.get());

    // A missing key only skips extensions, but a named section that fails to load stops the build.
    const auto extension_section = text(conf, "x509_extensions");
    if (!extension_section) {
        OPENSSL_LOG(warning) << "configuration is missing '" << section << ".x509_extensions"
                             << "': continuing without adding V3 extensions";
    } else if (!add_v3_extensions(certificate.get(), conf, *extension_section)) {
        return {};
    }

    auto digest_name = text(conf, "default_md");
    if (!digest_name) {
        OPENSSL_LOG(warning) << missing("default_md", default_digest);
        digest_name = default_digest;
    }
    // The digest is looked up by name, for example "sha256". An unknown name such as "md9" logs a
    // warning and signs with SHA-512.
    const EVP_MD* digest = EVP_get_digestbyname(digest_name->c_str());
    if (digest == nullptr) {
        OPENSSL_LOG(warning) << invalid("default_md", *digest_name, default_digest);
        digest = EVP_sha512();
    }

    // A missing or out-of-range value gives 2048. A value such as 256 is below minimum_bits and
    // also becomes 2048.
    auto bits = number(conf, "default_bits");
    if (!bits) {
        OPENSSL_LOG(warning) << missing("default_bits", std::to_string(default_bits));
        bits = default_bits;
    } else if (*bits < minimum_bits) {
        OPENSSL_LOG(warning) << "configuration '" << section << ".default_bits' value '" << *bits
                             << "' is invalid: minimum key length is '" << minimum_bits
                             << "': falling back to default '" << default_bits << "'";
        bits = default_bits;
    }

    // The key is generated only after every configuration check has passed.
    key_ptr key = generate_rsa_key(*bits);
    if (!key) {
        return {};
    }
    // The public key is set before signing because the signature covers it.
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) {
        OPENSSL_LOG(error) << "unable to add public key to certificate";
        return {};
    }
    // X509_sign returns the signature length, so zero or less means failure.
    if (X509_sign(certificate.get(), key.get(), digest) <= 0) {
        OPENSSL_LOG(error) << "unable to sign certificate";
        return {};
    }
    return {std::move(certificate), std::move(key)};
}

} // namespace

self_signed make_self_signed(const std::string& configuration_text, const std::string& name)
{
    // This check guards the int cast inside parse_configuration.
    if (configuration_text.size() > static_cast<std::size_t>(INT_MAX)) {
        OPENSSL_LOG(error) << "unable to load configuration file '" << log_text(name) << "'";
        return {};
    }
    const conf_ptr conf = parse_configuration(configuration_text, name);
    if (!conf) {
        return {};
    }
    return build(conf.get());
}

} // namespace certificate_utility
