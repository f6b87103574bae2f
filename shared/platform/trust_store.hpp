#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/x509.h>

namespace orvi::platform {

struct x509_store_deleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using x509_store_ptr = std::unique_ptr<X509_STORE, x509_store_deleter>;

// An OpenSSL store holding the certificates of the named system store, read
// now; empty pointer when that store cannot be opened. Certificates that do not
// decode are skipped. The store may be shared with earlier callers (POSIX: the
// one made from the same bundle bytes; the bundle is not read again while its
// identity, size and times stay those of a version that had settled), so it is
// not to be changed.
// Windows: the local machine's store, read-only; a certificate that Windows
// distrusts (Disallowed store) or restricts to other uses than server
// authentication is skipped. When a chain lacks its root, Windows builds it
// once, which lets it fetch a root it trusts, and the store is read again.
// now is the clock's time before the store is looked at: on POSIX, whether
// the bundle's version has settled is measured from it; Windows reads its
// store every time.
x509_store_ptr system_certificate_store(const std::wstring& store_name,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace orvi::platform
