#include "shared/auxiliary/ssl/load_system_certificates.hpp"

#include "shared/platform/trust_store.hpp"

namespace orvi::auxiliary::ssl {

void load_system_certificates(const std::wstring& store_name, SSL* connection)
{
    auto store = platform::system_certificate_store(store_name);
    if (!store) {
        return;
    }
    // The connection takes its own reference; ours goes with the pointer.
    SSL_set1_verify_cert_store(connection, store.get());
}

} // namespace orvi::auxiliary::ssl
