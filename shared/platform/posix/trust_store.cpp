#include "shared/platform/trust_store.hpp"

#include <fstream>
#include <mutex>
#include <string>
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
    // Read in blocks: the bundle is read at every connection.
    std::string text;
    char block[65536];
    while (file.read(block, sizeof(block)) || file.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(file.gcount()));
    }

    // Decoding the bundle takes tens of milliseconds: the store made from the
    // same bytes last time is shared (a store is not changed once made). The
    // cache is never destroyed: the controller's thread may still connect
    // while the process's static objects go.
    struct cache {
        std::mutex mutex;
        std::string text;
        x509_store_ptr store;
    };
    static cache& last = *new cache;
    const auto shared = [](X509_STORE* store) {
        return X509_STORE_up_ref(store) == 1 ? x509_store_ptr(store) : x509_store_ptr();
    };
    std::lock_guard<std::mutex> lock(last.mutex);
    if (last.store && text == last.text) {
        if (auto store = shared(last.store.get())) {
            return store;
        }
    }

    x509_store_ptr store(X509_STORE_new());
    if (!store) {
        return {};
    }
    // No destructor: read by the controller's thread at exit too.
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    for (auto first = text.find(begin); first != std::string::npos; first = text.find(begin, first + begin.size())) {
        const auto last_byte = text.find(end, first);
        if (last_byte == std::string::npos) {
            break;
        }
        add_certificate(store.get(), text.substr(first, last_byte + end.size() - first) + "\n");
    }
    // Certificates that did not decode leave errors behind; later TLS calls must not see them.
    ERR_clear_error();
    if (auto copy = shared(store.get())) {
        last.store = std::move(copy);
        last.text = std::move(text);
    }
    return store;
}

} // namespace orvi::platform
