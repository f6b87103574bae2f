#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include "shared/platform/trust_store.hpp"

#include <openssl/err.h>

namespace orvi::platform {

x509_store_ptr system_certificate_store(const std::wstring& store_name)
{
    HCERTSTORE system_store = CertOpenSystemStoreW(0, store_name.c_str());
    if (system_store == nullptr) {
        return {};
    }
    x509_store_ptr store(X509_STORE_new());
    if (store) {
        PCCERT_CONTEXT context = nullptr;
        while ((context = CertEnumCertificatesInStore(system_store, context)) != nullptr) {
            const unsigned char* encoded = context->pbCertEncoded;
            X509* certificate = d2i_X509(nullptr, &encoded, static_cast<long>(context->cbCertEncoded));
            if (certificate == nullptr) {
                continue;
            }
            X509_STORE_add_cert(store.get(), certificate);
            X509_free(certificate);
        }
        ERR_clear_error();
    }
    CertCloseStore(system_store, 0);
    return store;
}

} // namespace orvi::platform
