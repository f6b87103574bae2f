#include "vpn_client/controller/crypto_judge.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/shell.hpp"

namespace {

using velmo::controller::crypto_refusal;

// Each line with velmod's verdict: what OpenSSL makes of the text as OpenVPN
// hands it over, at the level the text sets, else at 1.
TEST(crypto_judge, judges_by_what_openssl_makes_of_the_text)
{
    struct row {
        std::vector<std::string> words;
        const char* why; // in the reason, or nullptr: sound
    };
    const char* const anonymous = "without authentication";
    const char* const clear = "without encryption";
    const char* const unreadable = "makes no cipher suite of";
    const char* const no_digest = "authenticates nothing";
    const std::vector<row> rows = {
        // What real profiles carry.
        {{"tls-cipher", "DEFAULT:@SECLEVEL=0"}, nullptr},
        {{"tls-cipher", "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384:TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384:"
                        "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384"},
         nullptr},
        {{"tls-cipher", "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256"}, nullptr},
        {{"tls-cipher", "HIGH:!aNULL:!MD5:@SECLEVEL=0"}, nullptr},
        // A list that admits anonymous or NULL suites at the level it sets.
        {{"tls-cipher", "ALL:@SECLEVEL=0"}, anonymous},
        {{"tls-cipher", "@SECLEVEL=0:ALL"}, anonymous},
        {{"tls-cipher", "HIGH:@SECLEVEL=0"}, anonymous},
        {{"tls-cipher", "aNULL:@SECLEVEL=0"}, anonymous},
        {{"tls-cipher", "eNULL:!aNULL:@SECLEVEL=0"}, clear},
        {{"tls-cipher", "NULL-SHA256:@SECLEVEL=0"}, clear},
        // OpenVPN's name of the suite, translated as OpenVPN does.
        {{"tls-cipher", "TLS-RSA-WITH-NULL-SHA256:DEFAULT:@SECLEVEL=0"}, clear},
        // At level 1 OpenSSL offers none of them: TLS 1.3 alone remains.
        {{"tls-cipher", "aNULL"}, nullptr},
        {{"tls-cipher", "NULL-SHA256"}, nullptr},
        {{"tls-cipher", "DEFAULT:aNULL:eNULL"}, nullptr},
        // Nothing OpenSSL reads: OpenVPN stops.
        {{"tls-cipher", "FOO"}, unreadable},
        {{"tls-cipher", "TLS-NO-SUCH-SUITE:@SECLEVEL=0"}, unreadable},
        // TLS 1.3, with OpenVPN's '-' for '_' too.
        {{"tls-ciphersuites", "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"}, nullptr},
        {{"tls-ciphersuites", "TLS-AES-256-GCM-SHA384"}, nullptr},
        {{"tls-ciphersuites", "FOO"}, unreadable},
        {{"tls-groups", "X25519:secp256r1:secp384r1"}, nullptr},
        {{"tls-groups", "X25519:FOO"}, "groups OpenSSL cannot read"},
        // Digests: OpenSSL's NULL digest in any case, OpenVPN's none.
        {{"auth", "SHA256"}, nullptr},
        {{"auth", "SHA1"}, nullptr},
        {{"auth", "NULL"}, no_digest},
        {{"auth", "null"}, no_digest},
        {{"auth", "nUlL"}, no_digest},
        {{"auth", "none"}, no_digest},
        {{"auth", "NONE"}, no_digest},
        // Data ciphers: OpenVPN's none, with its optional mark.
        {{"cipher", "AES-256-GCM"}, nullptr},
        {{"cipher", "none"}, "clear text"},
        {{"data-ciphers", "AES-256-GCM:?NONE"}, "clear text"},
        {{"data-ciphers-fallback", "None"}, "clear text"},
        // Names no cipher, digest or list.
        {{"verb", "NULL"}, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.words.front() + " " + r.words.back());
        const auto reason = crypto_refusal(r.words);
        if (!r.why) {
            EXPECT_FALSE(reason) << *reason;
            continue;
        }
        ASSERT_TRUE(reason);
        EXPECT_NE(reason->find(r.why), std::string::npos) << *reason;
    }
}

// Every name of a suite that OpenVPN translates (it says so of each OpenSSL
// name it knows, naming its own) velmod translates to the same suite.
TEST(crypto_judge, translates_suite_names_as_openvpn_does)
{
    const auto suites = orvi::test::run_shell("openssl ciphers 'ALL:COMPLEMENTOFALL:@SECLEVEL=0'").output;
    ASSERT_FALSE(suites.empty());
    // OpenVPN reads a list of at most 4095 bytes.
    std::vector<std::string> lists(1);
    std::size_t start = 0;
    while (start < suites.size()) {
        auto end = suites.find_first_of(":\n", start);
        end = end == std::string::npos ? suites.size() : end;
        if (lists.back().size() > 3000) {
            lists.emplace_back();
        }
        lists.back() += (lists.back().empty() ? "" : ":") + suites.substr(start, end - start);
        start = end + 1;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& list : lists) {
        const auto said = orvi::test::run_shell("timeout 60 openvpn --show-tls --tls-cipher " +
                                                orvi::test::shell_quote(list) + " 2>&1")
                              .output;
        const std::string before = "Deprecated TLS cipher name '";
        for (auto at = said.find(before); at != std::string::npos; at = said.find(before, at + 1)) {
            const auto name = at + before.size();
            const auto name_end = said.find('\'', name);
            const auto iana = said.find('\'', name_end + 1) + 1;
            const auto iana_end = said.find('\'', iana);
            pairs.emplace_back(said.substr(name, name_end - name), said.substr(iana, iana_end - iana));
        }
    }
    // OpenVPN 2.6 translates 56 of OpenSSL 3.0's names.
    EXPECT_GE(pairs.size(), 40u);
    for (const auto& [openssl, openvpn] : pairs) {
        EXPECT_EQ(velmo::controller::openssl_cipher_list(openvpn + ":!aNULL"), openssl + ":!aNULL") << openvpn;
    }
}

} // namespace
