#include "certificate_utility/certificate_generator.hpp"

#include <climits>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certificate_utility/log_text.hpp"
#include "certificate_utility/named_file.hpp"
#include "certificate_utility/openssl_objects.hpp"
#include "certificate_utility/self_signed_certificate.hpp"
#include "shared/auxiliary/ssl/openssl_configuration.hpp"
#include "shared/platform/private_file.hpp"

namespace certificate_utility {

namespace {

// A larger configuration file is not ours.
constexpr std::size_t configuration_limit = 64 * 1024;

void initialise_crypto()
{
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

// The configuration file's text, when it is of the form that OpenSSL reads
// as it is written; nothing otherwise, after a line saying why.
std::optional<std::string> read_openssl_configuration(const std::string& path)
{
    OPENSSL_LOG(info) << "loading configuration file '" << log_text(path) << "'...";
    std::string text;
    std::string why;
    if (!read_named_file(path, configuration_limit, text, why)) {
        OPENSSL_LOG(error) << "unable to load configuration file '" << log_text(path) << "': the file " << log_text(why);
        return std::nullopt;
    }
    // Parsed here, as the administrator: nothing in it may reach another file.
    if (const auto fault = orvi::auxiliary::ssl::openssl_configuration_fault(text)) {
        OPENSSL_LOG(error) << "refusing configuration file '" << log_text(path) << "': " << log_text(*fault)
                           << " (only sections and plain settings are read, nothing that reaches another file)";
        return std::nullopt;
    }
    return text;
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
    const auto text = read_openssl_configuration(configuration_path);
    if (!text) {
        return false;
    }
    const auto made = make_self_signed(*text, configuration_path);
    if (!made.certificate) {
        return false;
    }
    if ((formats & (pem | der)) == 0) {
        OPENSSL_LOG(error) << "unable to write certificate: no valid certificate formats";
        return false;
    }
    std::vector<output_file> files;
    if ((formats & pem) && !encode_certificate(made.certificate.get(), certificate_base_path + ".pem", pem, files)) {
        return false;
    }
    if ((formats & der) && !encode_certificate(made.certificate.get(), certificate_base_path + ".cer", der, files)) {
        return false;
    }
    return encode_private_key(made.key.get(), private_key_path, files) && write_files(files);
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
