#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmo::controller {

// Why OpenVPN, given this directive (its name first, as read), would carry
// the tunnel or its control channel without encryption or authentication,
// or would stop because OpenSSL reads nothing of it; nothing when it names no
// cipher, digest or TLS list, or when it is sound. Judged by what OpenSSL
// makes of the text as OpenVPN hands it over:
// - "cipher", "data-ciphers", "ncp-ciphers", "data-ciphers-fallback": none
//   of them "none", in any case or mark;
// - "auth": neither "none" nor a digest OpenSSL fetches with no output
//   ("NULL", in any case);
// - "tls-cipher": the list OpenSSL makes of it for TLS 1.2, with OpenVPN's
//   names of suites translated, at the security level the text sets (else
//   1, the least a profile of the list sets), holds no suite without
//   authentication or encryption, and OpenSSL reads a suite in it;
// - "tls-ciphersuites": the same for TLS 1.3;
// - "tls-groups": OpenSSL reads it.
std::optional<std::string> crypto_refusal(const std::vector<std::string>& words);

// A TLS 1.2 cipher list as OpenVPN hands it to OpenSSL: each name of a suite
// in OpenVPN's form (TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384) becomes
// OpenSSL's (ECDHE-RSA-AES256-GCM-SHA384); the rest stays as it is.
std::string openssl_cipher_list(const std::string& list);

} // namespace velmo::controller
