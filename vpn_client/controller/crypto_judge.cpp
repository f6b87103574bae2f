#include "vpn_client/controller/crypto_judge.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

namespace velmo::controller {

namespace {

using context_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using connection_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// OpenVPN's security level without a tls-cert-profile, and with "legacy";
// "preferred" and "suiteb" set a higher one, "insecure" is not on the list.
constexpr int least_security_level = 1;

std::string ascii_lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// Whether a cipher or list of data ciphers names "none", with or without
// OpenVPN's optional mark.
bool names_none(const std::string& list)
{
    const auto marked = ":" + ascii_lowercase(list) + ":";
    return marked.find(":none:") != std::string::npos || marked.find(":?none:") != std::string::npos;
}

// A client context as OpenVPN makes one before it hands over its lists.
context_ptr client_context()
{
    context_ptr context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    if (context) {
        SSL_CTX_set_security_level(context.get(), least_security_level);
    }
    return context;
}

// OpenVPN's names of TLS 1.2 suites are IANA's with '-' for '_': every suite
// OpenSSL has, by that name. OpenVPN translates fewer; a name it leaves
// untranslated OpenSSL ignores, so this can only find more.
const std::map<std::string, std::string>& openvpn_suite_names()
{
    static const auto names = [] {
        std::map<std::string, std::string> table;
        auto context = client_context();
        if (!context || !SSL_CTX_set_cipher_list(context.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0")) {
            ERR_clear_error();
            return table;
        }
        const auto* suites = SSL_CTX_get_ciphers(context.get());
        for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
            const auto* suite = sk_SSL_CIPHER_value(suites, i);
            const char* standard = SSL_CIPHER_standard_name(suite);
            // TLS 1.3 suites agree their key exchange in any way.
            if (!standard || SSL_CIPHER_get_kx_nid(suite) == NID_kx_any) {
                continue;
            }
            std::string name = standard;
            std::replace(name.begin(), name.end(), '_', '-');
            table.emplace(name, SSL_CIPHER_get_name(suite));
        }
        return table;
    }();
    return names;
}

// The suites OpenSSL would offer at version, from the context's lists.
std::vector<const SSL_CIPHER*> offered_suites(SSL_CTX* context, int version)
{
    std::vector<const SSL_CIPHER*> offered;
    if (!SSL_CTX_set_min_proto_version(context, version) || !SSL_CTX_set_max_proto_version(context, version)) {
        return offered;
    }
    const connection_ptr connection(SSL_new(context), &SSL_free);
    if (!connection) {
        return offered;
    }
    auto* suites = SSL_get1_supported_ciphers(connection.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
        offered.push_back(sk_SSL_CIPHER_value(suites, i));
    }
    sk_SSL_CIPHER_free(suites);
    return offered;
}

// Why OpenSSL would negotiate a suite of the list: which authenticate no
// server or encrypt nothing (the first, and how many).
std::optional<std::string> unsound_suite(const std::vector<const SSL_CIPHER*>& suites)
{
    const auto count_of = [&](auto unsound) {
        const auto n = std::count_if(suites.begin(), suites.end(), unsound);
        const auto first = std::find_if(suites.begin(), suites.end(), unsound);
        if (n < 2) {
            return n == 0 ? std::string() : std::string(SSL_CIPHER_get_name(*first));
        }
        return std::to_string(n) + " suites, such as " + SSL_CIPHER_get_name(*first);
    };
    const auto anonymous = count_of([](const SSL_CIPHER* s) { return SSL_CIPHER_get_auth_nid(s) == NID_auth_null; });
    if (!anonymous.empty()) {
        return "admits cipher suites without authentication (" + anonymous +
               "): OpenVPN would send its credentials to a server that proved nothing";
    }
    const auto clear = count_of([](const SSL_CIPHER* s) { return SSL_CIPHER_get_cipher_nid(s) == NID_undef; });
    if (!clear.empty()) {
        return "admits cipher suites without encryption (" + clear +
               "): the control channel, credentials and keys among it, would cross in clear text";
    }
    return std::nullopt;
}

std::optional<std::string> cipher_list_refusal(const std::string& list, bool tls13)
{
    auto context = client_context();
    if (!context) {
        ERR_clear_error();
        return std::string("cannot be judged: OpenSSL made no context");
    }
    const bool read = tls13 ? SSL_CTX_set_ciphersuites(context.get(), list.c_str()) == 1
                            : SSL_CTX_set_cipher_list(context.get(), openssl_cipher_list(list).c_str()) == 1;
    const auto version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    const auto suites = read ? offered_suites(context.get(), version) : std::vector<const SSL_CIPHER*>();
    ERR_clear_error();
    if (!read) {
        return std::string("is a list OpenSSL makes no cipher suite of: OpenVPN would stop");
    }
    return unsound_suite(suites);
}

std::optional<std::string> digest_refusal(const std::string& name)
{
    if (ascii_lowercase(name) == "none") {
        return std::string("authenticates nothing: the tunnel's packets would carry no message digest");
    }
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(EVP_MD_fetch(nullptr, name.c_str(), nullptr),
                                                           &EVP_MD_free);
    ERR_clear_error();
    if (digest && EVP_MD_get_size(digest.get()) <= 0) {
        return "authenticates nothing: OpenSSL's digest '" + std::string(EVP_MD_get0_name(digest.get())) +
               "' has no output, so the tunnel's packets would carry no message digest";
    }
    return std::nullopt;
}

} // namespace

std::string openssl_cipher_list(const std::string& list)
{
    const auto& names = openvpn_suite_names();
    std::string translated;
    std::size_t start = 0;
    for (;;) {
        const auto end = list.find(':', start);
        const auto name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto found = names.find(name);
        translated += (start ? ":" : "") + (found == names.end() ? name : found->second);
        if (end == std::string::npos) {
            return translated;
        }
        start = end + 1;
    }
}

std::optional<std::string> crypto_refusal(const std::vector<std::string>& words)
{
    if (words.size() != 2) {
        return std::nullopt;
    }
    const auto& name = words[0];
    const auto& value = words[1];
    static const char* const data_ciphers[] = {"cipher", "data-ciphers", "ncp-ciphers", "data-ciphers-fallback"};
    if (std::any_of(std::begin(data_ciphers), std::end(data_ciphers),
                    [&](const char* entry) { return name == entry; })) {
        return names_none(value) ? std::optional<std::string>("carries the tunnel in clear text") : std::nullopt;
    }
    if (name == "auth") {
        return digest_refusal(value);
    }
    if (name == "tls-cipher" || name == "tls-ciphersuites") {
        // OpenVPN takes '-' for '_' in the names of TLS 1.3 suites.
        auto list = value;
        if (name == "tls-ciphersuites") {
            std::replace(list.begin(), list.end(), '-', '_');
        }
        return cipher_list_refusal(list, name == "tls-ciphersuites");
    }
    if (name == "tls-groups") {
        auto context = client_context();
        const bool read = context && SSL_CTX_set1_groups_list(context.get(), value.c_str()) == 1;
        ERR_clear_error();
        return read ? std::nullopt
                    : std::optional<std::string>("is a list of groups OpenSSL cannot read: OpenVPN would stop");
    }
    return std::nullopt;
}

} // namespace velmo::controller
