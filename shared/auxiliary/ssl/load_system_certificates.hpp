#pragma once

#include <string>

#include <openssl/ssl.h>

namespace orvi::auxiliary::ssl {

// Makes a fresh copy of the named system certificate store the trust store of
// one TLS connection. When the store cannot be opened the connection keeps
// verifying against its context's store.
void load_system_certificates(const std::wstring& store_name, SSL* connection);

} // namespace orvi::auxiliary::ssl
