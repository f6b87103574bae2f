#include "certificate_utility/certificate_generator.hpp"

#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "certificate_utility/log_text.hpp"
#include "certificate_utility/named_file.hpp"
#include "shared/auxiliary/ssl/openssl_configuration.hpp"
#include "shared/platform/private_file.hpp"

#define OPENSSL_LOG(severity) BOOST_LOG_TRIVIAL(severity) << "[openssl] "

namespace certificate_utility {

namespace {

constexpr const char* section = "req";
constexpr int default_days = 30;
constexpr const char* default_digest = "sha512";
constexpr int default_bits = 2048;
constexpr int minimum_bits = 512;
// A larger configuration file is not ours.
constexpr std::size_t configuration_limit = 64 * 1024;

template <auto release>
struct releaser {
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

void initialise_crypto()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

std::string missing(const std::string& key, const std::string& fallback)
{
    return "configuration is missing '" + std::string(section) + "." + key + "': falling back to default '" +
           fallback + "'";
}

std::string invalid(const std::string& key, const std::string& value, const std::string& fallback)
{
    return "configuration '" + std::string(section) + "." + key + "' value '" + log_text(value) +
           "' is invalid: falling back to default '" + fallback + "'";
}

// A number of [req] that fits a signed 32-bit integer.
std::optional<int> number(CONF* conf, const char* key)
{
    long value = 0;
    if (NCONF_get_number_e(conf, section, key, &value) != 1 || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::optional<std::string> text(CONF* conf, const char* key)
{
    const char* value = NCONF_get_string(conf, section, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

conf_ptr load_openssl_configuration(const std::string& path)
{
    OPENSSL_LOG(info) << "loading configuration file '" << log_text(path) << "'...";
    std::string text;
    std::string why;
    if (!read_named_file(path, configuration_limit, text, why)) {
        OPENSSL_LOG(error) << "unable to load configuration file '" << log_text(path) << "': the file " << why;
        return nullptr;
    }
    // Parsed here, as the administrator: nothing in it may reach another file.
    if (const auto fault = orvi::auxiliary::ssl::openssl_configuration_fault(text)) {
        OPENSSL_LOG(error) << "refusing configuration file '" << log_text(path) << "': " << log_text(*fault)
                           << " (only sections and plain settings are read, nothing that reaches another file)";
        return nullptr;
    }
    conf_ptr conf(NCONF_new(nullptr));
    const bio_ptr memory(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!conf || !memory) {
        OPENSSL_LOG(error) << "unable to create CONF structure";
        return nullptr;
    }
    long error_line = -1;
    if (NCONF_load_bio(conf.get(), memory.get(), &error_line) > 0) {
        return conf;
    }
    if (error_line >= 1) {
        OPENSSL_LOG(error) << "syntax error in configuration file '" << log_text(path) << "' on line: " << error_line;
    } else {
        OPENSSL_LOG(error) << "unable to load configuration file '" << log_text(path) << "'";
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
    STACK_OF(CONF_VALUE)* values = NCONF_get_section(conf, name_section.c_str());
    if (values == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
        const CONF_VALUE* value = sk_CONF_VALUE_value(values, i);
        if (X509_NAME_add_entry_by_txt(name.get(), value->name, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value->value), -1, -1, 0) != 1) {
            OPENSSL_LOG(warning) << "unable to add attribute '" << log_text(value->name)
                                 << "' to distinguished name with value '" << log_text(value->value) << "'";
        }
    }
    if (X509_NAME_entry_count(name.get()) == 0) {
        OPENSSL_LOG(error) << "distinguished name configuration has no values";
        return nullptr;
    }
    return name;
}

bool add_v3_extensions(X509* certificate, CONF* conf, const std::string& extension_section)
{
    if (X509_set_version(certificate, X509_VERSION_3) != 1) {
        OPENSSL_LOG(error) << "unable to set version to V3";
        return false;
    }
    X509V3_CTX context;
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
        EVP_PKEY_free(key);
        OPENSSL_LOG(error) << "unable to generate key";
        return nullptr;
    }
    return key_ptr(key);
}

// A file that generate writes: where, what it holds, who reads it, and what
// it is in log lines ("certificate", "key").
struct output_file {
    std::string path;
    std::string text;
    orvi::platform::file_readers readers;
    const char* what;
    boost::filesystem::path temporary; // empty until it is written

    output_file(std::string p, std::string t, orvi::platform::file_readers r, const char* w)
        : path(std::move(p)), text(std::move(t)), readers(r), what(w)
    {
    }
    output_file(output_file&&) = default;
    output_file& operator=(output_file&&) = default;
    ~output_file() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Logs a failed write of file at stage.
void log_failure(orvi::platform::write_stage stage, const output_file& file)
{
    if (stage == orvi::platform::write_stage::create) {
        OPENSSL_LOG(error) << "unable to open '" << log_text(file.path) << "': unable to write " << file.what
                           << " to disk";
    } else {
        OPENSSL_LOG(error) << "unable to write " << file.what << " to '" << log_text(file.path) << "'";
    }
}

// Writes every file to a new file beside it (a random name, created
// exclusively, with the rights of its readers from the start) and only when
// all are written renames them over their paths: a failed write leaves every
// old file in place, so a new certificate never stands beside an old key
// (only a rename that fails leaves those before it renamed).
bool write_files(std::vector<output_file>& files)
{
    namespace fs = boost::filesystem;
    bool written = true;
    for (auto& file : files) {
        const fs::path target(file.path);
        boost::system::error_code ec;
        const fs::path temporary =
            target.parent_path() / fs::unique_path(target.filename().string() + ".%%%%-%%%%-%%%%.tmp", ec);
        const auto stage =
            ec ? orvi::platform::write_stage::create
               : orvi::platform::write_new_file(temporary, file.text, file.readers, ec);
        if (stage != orvi::platform::write_stage::none) {
            log_failure(stage, file);
            written = false;
            break;
        }
        file.temporary = temporary;
    }
    for (auto& file : files) {
        if (file.temporary.empty()) {
            continue;
        }
        boost::system::error_code ec;
        if (written) {
            fs::rename(file.temporary, file.path, ec);
            if (ec) {
                log_failure(orvi::platform::write_stage::write, file);
                written = false;
            }
        }
        if (!written) {
            fs::remove(file.temporary, ec);
        }
    }
    return written;
}

std::string memory_text(BIO* memory)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// The certificate in a format, readable by everyone: it is the public certificate.
bool encode_certificate(X509* certificate, const std::string& path, certificate_format format,
                        std::vector<output_file>& files)
{
    bio_ptr memory(BIO_new(BIO_s_mem()));
    const int written = !memory           ? 0
                        : format == pem ? PEM_write_bio_X509(memory.get(), certificate)
                                        : i2d_X509_bio(memory.get(), certificate);
    if (written != 1) {
        OPENSSL_LOG(error) << "unable to write certificate to '" << log_text(path) << "'";
        return false;
    }
    files.emplace_back(path, memory_text(memory.get()), orvi::platform::file_readers::everyone, "certificate");
    return true;
}

// The private key, readable by its owner alone from the start.
bool encode_private_key(EVP_PKEY* key, const std::string& path, std::vector<output_file>& files)
{
    bio_ptr memory(BIO_new(BIO_s_secmem()));
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        OPENSSL_LOG(error) << "unable to write key to '" << log_text(path) << "'";
        return false;
    }
    files.emplace_back(path, memory_text(memory.get()), orvi::platform::file_readers::owner, "key");
    return true;
}

bool generate(const std::string& configuration_path, const std::string& private_key_path,
              const std::string& certificate_base_path, unsigned formats)
{
    initialise_crypto();
    const conf_ptr conf = load_openssl_configuration(configuration_path);
    if (!conf) {
        return false;
    }
    const x509_ptr certificate(X509_new());
    if (!certificate) {
        OPENSSL_LOG(error) << "unable to create X509 structure";
        return false;
    }

    auto days = number(conf.get(), "default_days");
    if (!days) {
        OPENSSL_LOG(warning) << missing("default_days", std::to_string(default_days));
        days = default_days;
    }
    if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr) {
        OPENSSL_LOG(error) << "unable to set start time";
        return false;
    }
    // Counted in days, not seconds, so that a validity beyond 68 years is
    // carried instead of overflowing.
    if (X509_time_adj_ex(X509_getm_notAfter(certificate.get()), *days, 0, nullptr) == nullptr) {
        OPENSSL_LOG(error) << "unable to set end time";
        return false;
    }

    // Seconds since 1970, 64-bit so that it stays positive after 2038.
    const integer_ptr serial(ASN1_INTEGER_new());
    if (!serial || ASN1_INTEGER_set_int64(serial.get(), static_cast<int64_t>(std::time(nullptr))) != 1) {
        OPENSSL_LOG(error) << "unable to generate serial number";
        return false;
    }
    if (X509_set_serialNumber(certificate.get(), serial.get()) != 1) {
        OPENSSL_LOG(error) << "unable to set serial number";
        return false;
    }

    const auto name_section = text(conf.get(), "distinguished_name");
    if (!name_section) {
        OPENSSL_LOG(error) << "configuration is missing '" << section << ".distinguished_name"
                           << "': no distinguished name configuration found";
        return false;
    }
    const name_ptr name = make_distinguished_name(conf.get(), *name_section);
    if (!name) {
        return false;
    }
    X509_set_issuer_name(certificate.get(), name.get());
    X509_set_subject_name(certificate.get(), name.get());

    const auto extension_section = text(conf.get(), "x509_extensions");
    if (!extension_section) {
        OPENSSL_LOG(warning) << "configuration is missing '" << section << ".x509_extensions"
                             << "': continuing without adding V3 extensions";
    } else if (!add_v3_extensions(certificate.get(), conf.get(), *extension_section)) {
        return false;
    }

    auto digest_name = text(conf.get(), "default_md");
    if (!digest_name) {
        OPENSSL_LOG(warning) << missing("default_md", default_digest);
        digest_name = default_digest;
    }
    const EVP_MD* digest = EVP_get_digestbyname(digest_name->c_str());
    if (digest == nullptr) {
        OPENSSL_LOG(warning) << invalid("default_md", *digest_name, default_digest);
        digest = EVP_sha512();
    }

    auto bits = number(conf.get(), "default_bits");
    if (!bits) {
        OPENSSL_LOG(warning) << missing("default_bits", std::to_string(default_bits));
        bits = default_bits;
    } else if (*bits < minimum_bits) {
        OPENSSL_LOG(warning) << "configuration '" << section << ".default_bits' value '" << *bits
                             << "' is invalid: minimum key length is '" << minimum_bits
                             << "': falling back to default '" << default_bits << "'";
        bits = default_bits;
    }

    const key_ptr key = generate_rsa_key(*bits);
    if (!key) {
        return false;
    }
    if (X509_set_pubkey(certificate.get(), key.get()) != 1) {
        OPENSSL_LOG(error) << "unable to add public key to certificate";
        return false;
    }
    if (X509_sign(certificate.get(), key.get(), digest) <= 0) {
        OPENSSL_LOG(error) << "unable to sign certificate";
        return false;
    }

    if ((formats & (pem | der)) == 0) {
        OPENSSL_LOG(error) << "unable to write certificate: no valid certificate formats";
        return false;
    }
    std::vector<output_file> files;
    if ((formats & pem) && !encode_certificate(certificate.get(), certificate_base_path + ".pem", pem, files)) {
        return false;
    }
    if ((formats & der) && !encode_certificate(certificate.get(), certificate_base_path + ".cer", der, files)) {
        return false;
    }
    return encode_private_key(key.get(), private_key_path, files) && write_files(files);
}

} // namespace

bool generate_self_signed_certificate(const std::string& configuration_path, const std::string& private_key_path,
                                      const std::string& certificate_base_path, unsigned formats)
{
    const bool generated = generate(configuration_path, private_key_path, certificate_base_path, formats);
    ERR_clear_error();
    return generated;
}

namespace {

// Digest of the first PEM certificate that file holds; name is its source in log lines.
bool fingerprint_of(BIO* file, const std::string& name, const std::string& digest_name, std::string& fingerprint)
{
    const x509_ptr certificate(PEM_read_bio_X509(file, nullptr, nullptr, nullptr));
    if (!certificate) {
        OPENSSL_LOG(error) << "unable to read certificate from '" << log_text(name) << "'";
        ERR_clear_error();
        return false;
    }
    const EVP_MD* digest = EVP_get_digestbyname(digest_name.c_str());
    if (digest == nullptr) {
        OPENSSL_LOG(warning) << "fingerprint algorithm '" << log_text(digest_name)
                             << "' is invalid: falling back to default 'sha256'";
        digest = EVP_sha256();
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate.get(), digest, bytes, &size) != 1) {
        OPENSSL_LOG(error) << "unable to generate a '" << log_text(digest_name) << "' fingerprint for '"
                           << log_text(name) << "': out of memory";
        ERR_clear_error();
        return false;
    }
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        char pair[5];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", bytes[i]);
        text += pair;
    }
    fingerprint = text;
    return true;
}

} // namespace

bool certificate_fingerprint(const std::string& certificate_path, const std::string& digest_name,
                             std::string& fingerprint)
{
    initialise_crypto();
    const bio_ptr file(BIO_new_file(certificate_path.c_str(), "rb"));
    if (!file) {
        OPENSSL_LOG(error) << "unable to open '" << log_text(certificate_path)
                           << "': unable to read certificate from disk";
        ERR_clear_error();
        return false;
    }
    return fingerprint_of(file.get(), certificate_path, digest_name, fingerprint);
}

bool certificate_fingerprint_of_text(const std::string& pem, const std::string& name, const std::string& digest_name,
                                     std::string& fingerprint)
{
    initialise_crypto();
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        OPENSSL_LOG(error) << "unable to read certificate from '" << log_text(name) << "'";
        return false;
    }
    const bio_ptr text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!text) {
        OPENSSL_LOG(error) << "unable to read certificate from '" << log_text(name) << "': out of memory";
        ERR_clear_error();
        return false;
    }
    return fingerprint_of(text.get(), name, digest_name, fingerprint);
}

} // namespace certificate_utility
