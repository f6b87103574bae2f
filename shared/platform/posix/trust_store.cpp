#include "shared/platform/trust_store.hpp"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "shared/platform/environment.hpp"
#include "shared/platform/posix/descriptor.hpp"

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

// One version of a file as far as its metadata tells: a replaced or
// rewritten file differs in one of these.
struct file_version {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    bool operator==(const file_version& other) const
    {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size &&
               same(modified, other.modified) && same(changed, other.changed);
    }
};

file_version version_of(const struct stat& status)
{
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// How far the bundle's times must lie behind the clock before its version
// is trusted without reading it.
constexpr time_t settling_seconds = 2;

// Whether the file's times lay far enough behind the clock, read before the
// file was looked at, that a later change must show in them (file times
// advance in ticks of the clock).
bool settled(const struct stat& status, std::chrono::system_clock::time_point before)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    return status.st_mtim.tv_sec + settling_seconds < seconds && status.st_ctim.tv_sec + settling_seconds < seconds;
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

x509_store_ptr system_certificate_store(const std::wstring& store_name, std::chrono::system_clock::time_point now)
{
    if (store_name != L"ROOT") {
        return {};
    }
    const descriptor file(::open(root_bundle_path().c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0) {
        return {};
    }

    // Decoding the bundle takes tens of milliseconds: the store made from the
    // same bytes last time is shared (a store is not changed once made). The
    // cache is never destroyed: the controller's thread may still connect
    // while the process's static objects go.
    struct cache {
        std::mutex mutex;
        std::string text;
        x509_store_ptr store;
        std::optional<file_version> version; // of text, once it had settled
    };
    static cache& last = *new cache;
    const auto shared = [](X509_STORE* store) {
        return X509_STORE_up_ref(store) == 1 ? x509_store_ptr(store) : x509_store_ptr();
    };
    std::lock_guard<std::mutex> lock(last.mutex);
    const auto version = version_of(status);
    if (last.store && last.version == version) {
        if (auto store = shared(last.store.get())) {
            return store;
        }
    }
    std::string text;
    text.reserve(static_cast<std::size_t>(status.st_size) + 1);
    if (read_to_end(file.get(), text) != read_end::read) {
        return {};
    }
    // A file changed within the clock's last tick may change again with the
    // same size and times, so only a version old enough is trusted later.
    const auto trusted = settled(status, now) ? std::optional<file_version>(version) : std::nullopt;
    if (last.store && text == last.text) {
        if (auto store = shared(last.store.get())) {
            last.version = trusted;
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
        last.version = trusted;
    }
    return store;
}

} // namespace orvi::platform
