#include <winsock2.h>
#include <windows.h>
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <wincrypt.h>

#include "shared/platform/trust_store.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <openssl/opensslconf.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

// A service must never read an openssl.cnf of its own accord: the file may
// name a module for the library to load.
#ifndef OPENSSL_NO_AUTOLOAD_CONFIG
#error "the Windows OpenSSL must be built with no-autoload-config (scripts/windows-deps.sh)"
#endif

namespace orvi::platform {

namespace {

struct store_closer {
    void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using cert_store = std::unique_ptr<void, store_closer>;

// A system store of the local machine, opened read-only: the service runs as
// the system account, whose own stores are not what administrators manage.
cert_store open_machine_store(const std::wstring& name)
{
    return cert_store(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG |
                                          CERT_STORE_OPEN_EXISTING_FLAG,
                                      name.c_str()));
}

// Whether Windows lets the certificate vouch for TLS servers: its enhanced
// key usage (extension and the property that Windows sets on roots it
// restricts) is absent or names server authentication.
bool serves_server_authentication(PCCERT_CONTEXT certificate)
{
    DWORD size = 0;
    if (!::CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) {
        return false;
    }
    std::vector<unsigned char> buffer(size);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    ::SetLastError(ERROR_SUCCESS);
    if (!::CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) {
        return false;
    }
    if (usage->cUsageIdentifier == 0) {
        // No list at all means every use; an empty one means none.
        return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    }
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
        if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) {
            return true;
        }
    }
    return false;
}

bool is_disallowed(HCERTSTORE disallowed, PCCERT_CONTEXT certificate)
{
    if (disallowed == nullptr) {
        return false;
    }
    PCCERT_CONTEXT found =
        ::CertFindCertificateInStore(disallowed, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                     certificate, nullptr);
    if (found == nullptr) {
        return false;
    }
    ::CertFreeCertificateContext(found);
    return true;
}

// Adds the anchors of the named store to store; false when it cannot be opened.
bool add_system_roots(const std::wstring& store_name, X509_STORE* store)
{
    cert_store system_store = open_machine_store(store_name);
    if (!system_store) {
        return false;
    }
    cert_store disallowed = open_machine_store(L"Disallowed");
    PCCERT_CONTEXT context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(system_store.get(), context)) != nullptr) {
        if (is_disallowed(disallowed.get(), context) || !serves_server_authentication(context)) {
            continue;
        }
        const unsigned char* encoded = context->pbCertEncoded;
        X509* certificate = d2i_X509(nullptr, &encoded, static_cast<long>(context->cbCertEncoded));
        if (certificate == nullptr) {
            continue;
        }
        X509_STORE_add_cert(store, certificate);
        X509_free(certificate);
    }
    // Certificates that did not decode, and duplicates, leave errors behind.
    ERR_clear_error();
    return true;
}

bool add_encoded(HCERTSTORE store, X509* certificate, PCCERT_CONTEXT* added)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        return false;
    }
    const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                                       CERT_STORE_ADD_ALWAYS, added);
    OPENSSL_free(der);
    return ok != FALSE;
}

// Windows adds a missing root to its store only while it builds a chain
// itself. Builds the presented chain once with the machine's chain engine.
void let_windows_build_chain(X509_STORE_CTX* context)
{
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf == nullptr) {
        return;
    }
    cert_store presented(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!presented) {
        return;
    }
    PCCERT_CONTEXT end = nullptr;
    if (!add_encoded(presented.get(), leaf, &end)) {
        return;
    }
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        add_encoded(presented.get(), sk_X509_value(untrusted, i), nullptr);
    }
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof(parameters);
    parameters.dwUrlRetrievalTimeout = 15000;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (::CertGetCertificateChain(HCCE_LOCAL_MACHINE, end, nullptr, presented.get(), &parameters, 0, nullptr,
                                  &chain)) {
        ::CertFreeCertificateChain(chain);
    }
    ::CertFreeCertificateContext(end);
}

// Whether the top certificate was tried already in this process (then
// false), remembering it otherwise.
bool first_try(X509* top)
{
    static std::mutex mutex;
    static std::set<std::string> tried;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!X509_digest(top, EVP_sha256(), digest, &length)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (tried.size() >= 1024) {
        tried.clear();
    }
    return tried.insert(std::string(reinterpret_cast<const char*>(digest), length)).second;
}

// Whether a certificate that the peer sent, other than certificate itself,
// issued it: then the chain goes on and a missing issuer here is no fault.
bool issued_by_presented(X509_STORE_CTX* context, X509* certificate)
{
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* candidate = sk_X509_value(untrusted, i);
        if (X509_cmp(candidate, certificate) != 0 && X509_check_issued(candidate, certificate) == X509_V_OK) {
            return true;
        }
    }
    return false;
}

// The store's issuer lookup. When the top of the presented chain has no
// issuer among the anchors, Windows builds the chain once (it may fetch the
// root), and the anchors are read again.
int get_issuer(X509** issuer, X509_STORE_CTX* context, X509* certificate)
{
    const int found = X509_STORE_CTX_get1_issuer(issuer, context, certificate);
    if (found != 0 || issued_by_presented(context, certificate) || !first_try(certificate)) {
        return found;
    }
    let_windows_build_chain(context);
    add_system_roots(L"ROOT", X509_STORE_CTX_get0_store(context));
    return X509_STORE_CTX_get1_issuer(issuer, context, certificate);
}

} // namespace

x509_store_ptr system_certificate_store(const std::wstring& store_name, std::chrono::system_clock::time_point)
{
    x509_store_ptr store(X509_STORE_new());
    if (!store) {
        return {};
    }
    if (!add_system_roots(store_name, store.get())) {
        return {};
    }
    if (store_name == L"ROOT") {
        X509_STORE_set_get_issuer(store.get(), get_issuer);
    }
    return store;
}

} // namespace orvi::platform
