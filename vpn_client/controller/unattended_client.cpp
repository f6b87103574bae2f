#include "vpn_client/controller/unattended_client.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "vpn_client/controller/profile_check.hpp"

namespace velmo::controller {

namespace {

const char* const no_one_to_type = ", and a service has no one to type ";

// The lines of a block's content, without their line feeds.
std::vector<std::string> lines_of(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        lines.push_back(content.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? content.size() : end + 1;
    }
    return lines;
}

bool has_text(const std::string& line)
{
    return std::any_of(line.begin(), line.end(), [](char c) { return c != ' ' && c != '\t' && c != '\r'; });
}

// OpenVPN takes the user name from the first line and the password from the
// second, and asks for what is empty or missing.
bool holds_user_and_password(const std::string& content)
{
    const auto lines = lines_of(content);
    return lines.size() >= 2 && has_text(lines[0]) && has_text(lines[1]);
}

} // namespace

bool key_needs_passphrase(const std::string& pem)
{
    for (const auto& line : lines_of(pem)) {
        if (line.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0) == 0 || line.rfind("Proc-Type: 4,ENCRYPTED", 0) == 0) {
            return true;
        }
    }
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                       &BIO_free);
    if (!in) {
        return true;
    }
    bool asked = false;
    const auto refuse = [](char*, int, int, void* asked_flag) {
        *static_cast<bool*>(asked_flag) = true;
        return -1;
    };
    EVP_PKEY_free(PEM_read_bio_PrivateKey(in.get(), nullptr, refuse, &asked));
    ERR_clear_error();
    return asked;
}

std::optional<profile_fault> unattended_client_fault(const openvpn_profile& profile)
{
    bool client = false;
    bool tls_client = false;
    bool pull = false;
    // The last auth-user-pass line or block: OpenVPN takes the last.
    const profile_item* credentials = nullptr;
    for (const auto& item : profile.items) {
        if (item.content) {
            const auto& name = item.words.front();
            if (name == "auth-user-pass") {
                credentials = &item;
            } else if (name == "key" && key_needs_passphrase(*item.content)) {
                return profile_fault{item.line, "<key>",
                                     std::string("is encrypted: OpenVPN would ask a person for its passphrase") +
                                         no_one_to_type + "it"};
            }
            continue;
        }
        const auto words = directive_words(item.words);
        if (words.empty()) {
            continue;
        }
        client = client || words[0] == "client";
        tls_client = tls_client || words[0] == "tls-client";
        pull = pull || words[0] == "pull";
        if (words[0] == "auth-user-pass") {
            credentials = &item;
        }
    }
    if (credentials && !credentials->content) {
        return profile_fault{credentials->line, "auth-user-pass",
                             std::string("without its user name and password inline: OpenVPN would ask a person "
                                         "for them on a console or password agent") +
                                 no_one_to_type + "them (an <auth-user-pass> block of two lines holds them)"};
    }
    if (credentials && !holds_user_and_password(*credentials->content)) {
        return profile_fault{credentials->line, "<auth-user-pass>",
                             std::string("holds no user name and password on its first two lines: OpenVPN would "
                                         "ask a person for them") +
                                 no_one_to_type + "them"};
    }
    if (!client && !(tls_client && pull)) {
        return profile_fault{0, "client",
                             "is missing, nor is there 'tls-client' with 'pull': OpenVPN would wait for a peer on a "
                             "port of this machine instead of pulling from its server"};
    }
    return std::nullopt;
}

std::variant<openvpn_profile, profile_fault> read_client_profile(const std::string& text)
{
    auto read = read_profile(text);
    if (const auto* profile = std::get_if<openvpn_profile>(&read)) {
        if (auto fault = unattended_client_fault(*profile)) {
            return *fault;
        }
    }
    return read;
}

} // namespace velmo::controller
