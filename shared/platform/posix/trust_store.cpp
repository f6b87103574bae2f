#include "shared/platform/trust_store.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "shared/platform/environment.hpp"

namespace orvi::platform {

namespace {

// The system's root certificates: the bundle named by SSL_CERT_FILE, else
// OpenSSL's default certificate file.
std::string root_bundle_path()
{
    if (auto path = environment_variable(X509_get_default_cert_file_env())) {
        return *path;
    }
    return X509_get_default_cert_file();
}

void add_certificate(X509_STORE* store, const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) {
        return;
    }
    X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (certificate == nullptr) {
        return;
    }
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
}

} // namespace

x509_store_ptr system_certificate_store(const std::wstring& store_name)
{
    if (store_name != L"ROOT") {
        return {};
    }
    std::ifstream file(root_bundle_path(), std::ios::binary);
    if (!file) {
        return {};
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};

    x509_store_ptr store(X509_STORE_new());
    if (!store) {
        return {};
    }
    // No destructor: the controller's thread may still read these while the
    // process's static objects are destroyed.
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    for (auto first = text.find(begin); first != std::string::npos; first = text.find(begin, first + begin.size())) {
        const auto last = text.find(end, first);
        if (last == std::string::npos) {
            break;
        }
        add_certificate(store.get(), text.substr(first, last + end.size() - first) + "\n");
    }
    // Certificates that did not decode leave errors behind; later TLS calls must not see them.
    ERR_clear_error();
    return store;
}

} // namespace orvi::platform
