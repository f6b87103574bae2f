// GCC's optimiser with the address sanitizer warns falsely inside std::regex.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "shared/connection/http/url.hpp"
#include "tests/support/url_reference.hpp"

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace {

using orvi::connection::http::url;

struct parse_case {
    std::string text;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string path;
    bool valid;
};

TEST(url, parse_reads_scheme_host_port_and_path)
{
    const std::vector<parse_case> cases = {
        {"https://api.example.net/", "https", "api.example.net", 443, "/", true},
        {"https://api.example.net:8080/api/", "https", "api.example.net", 8080, "/api/", true},
        {"wss://localhost/", "wss", "localhost", 80, "/", true},
        {"http://localhost/", "http", "localhost", 80, "/", true},
        {"HTTPS://localhost/", "HTTPS", "localhost", 80, "/", true},
        {"https://h:0/x", "https", "h", 0, "/x", true},
        {"https://h:99999/", "https", "h", 443, "/", true},
        {"https://h:65535/", "https", "h", 65535, "/", true},
        {"https://h:65536/", "https", "h", 443, "/", true},
        {"https://h:08080/", "https", "h", 8080, "/", true},
        {"https://h:/path", "https", "h", 443, "/path", true},
        {"https://host1/x", "https", "host1", 443, "/x", true},
        {"https://10.1.2.3/", "https", "10.1.2.3", 443, "/", true},
        {"https://host:abc/p", "https", "host:abc", 443, "/p", true},
        {"https://h:12:34/p", "https", "h:12", 34, "/p", true},
        {"https://[::1]:8443/", "https", "[::1]", 8443, "/", true},
        {"https:///path", "https", "", 443, "/path", false},
        {"://host/", "", "host", 80, "/", false},
        {"https://h/a://b/c", "https://h/a", "b", 80, "/c", true},
        {"\nhttps://h/p", "https", "h", 443, "/p", true},
        {"junk\r\nhttps://h/p", "https", "h", 443, "/p", true},
        {"a\rhttps://h/p", "https", "h", 443, "/p", true},
        {"https://h/p\nnext line", "https", "h", 443, "/p", true},
        {"https://h/p\rmore", "https", "h", 443, "/p", true},
        {"https://h//", "https", "h", 443, "//", true},
        {"https://h/a/b?x=1&y=//z", "https", "h", 443, "/a/b?x=1&y=//z", true},
        {"https://h/{publicId}/%20", "https", "h", 443, "/{publicId}/%20", true},
        {std::string("https://h/p\0https://x/y", 23), "https", "h", 443, "/p", true},
        // no match: the default record
        {"https://host", "", "", 0, "", false},
        {"https://host\n/path", "", "", 0, "", false},
        {"host/path", "", "", 0, "", false},
        {"https:/host/path", "", "", 0, "", false},
        {"", "", "", 0, "", false},
        {std::string("\0https://h/", 11), "", "", 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        const url parsed = url::parse(c.text);
        EXPECT_EQ(parsed.scheme, c.scheme);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.port, c.port);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.valid(), c.valid);
    }
}

using orvi::test::parse_url_with_expression;

TEST(url, parse_agrees_with_the_expression_on_random_texts)
{
    const std::string alphabet = "hs:/19\n\r.";
    std::mt19937 random(20261214);
    std::uniform_int_distribution<std::size_t> length(0, 14);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (auto n = length(random); n > 0; --n) {
            text += alphabet[pick(random)];
        }
        const url expected = parse_url_with_expression(text);
        const url parsed = url::parse(text);
        if (parsed.scheme != expected.scheme || parsed.host != expected.host || parsed.port != expected.port ||
            parsed.path != expected.path) {
            ADD_FAILURE() << "text: '" << text << "' parsed " << parsed.to_string() << " expected "
                          << expected.to_string();
            return;
        }
    }
}

TEST(url, parse_stays_fast_on_a_megabyte)
{
    const std::size_t size = 1 << 20;
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"long host", "https://" + std::string(size, 'a') + "/"},
        {"long path", "https://h/" + std::string(size, 'p')},
        {"no slash", "https://" + std::string(size, 'a')},
        {"colons", "https://" + std::string(size, ':') + "/"},
        {"digits", "https://h:" + std::string(size, '7') + "/"},
        {"separators", [] {
             std::string text;
             while (text.size() < size) text += "://";
             return text;
         }()},
        {"separators and slashes", [] {
             std::string text;
             while (text.size() < size) text += ":/";
             return text;
         }()},
        {"lines", [] {
             std::string text;
             while (text.size() < size) text += "a://b\n";
             return text + "https://h/p";
         }()},
        {"colon digits", [] {
             std::string text = "https://";
             while (text.size() < size) text += ":1";
             return text + "/";
         }()},
    };
    // A parse that backtracks or goes over the text again per character runs
    // far past the test's time limit on a megabyte. No clock is read
    // here, so a slow sanitizer build on a busy machine passes all the same.
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name);
        const url parsed = url::parse(text);
        if (name == "lines") {
            EXPECT_EQ(parsed.to_string(), "https://h:443/p");
        }
        if (name == "long host") {
            EXPECT_EQ(parsed.host.size(), size);
        }
    }
}

TEST(url, port_text_constructor_takes_only_decimal_ports)
{
    EXPECT_EQ(url("https", "h", "8080", "/").port, 8080);
    EXPECT_EQ(url("https", "h", "443", "/").port, 443);
    EXPECT_EQ(url("https", "h", "0", "/").port, 0);
    EXPECT_EQ(url("https", "h", "65535", "/").port, 65535);
    for (const std::string bad : {"", "abc", "65536", "99999", "-1", "+80", " 80", "80 ", "0x50"}) {
        SCOPED_TRACE("port text: '" + bad + "'");
        EXPECT_THROW(url("https", "h", bad, "/"), boost::bad_lexical_cast);
    }
}

TEST(url, to_string_writes_the_port_only_when_not_zero)
{
    EXPECT_EQ(url().to_string(), "://");
    EXPECT_FALSE(url().valid());
    EXPECT_EQ(url("https", "h", std::uint16_t{0}, "/a?b").to_string(), "https://h/a?b");
    EXPECT_EQ(url("wss", "localhost", std::uint16_t{9250}, "/").to_string(), "wss://localhost:9250/");
    EXPECT_EQ(url::parse("https://h:0/x").to_string(), "https://h/x");
    EXPECT_EQ(url::parse("https://h/x").to_string(), "https://h:443/x");
    EXPECT_TRUE(url("s", "h", std::uint16_t{0}, "/").valid());
    EXPECT_FALSE(url("s", "h", std::uint16_t{1}, "").valid());
}

} // namespace
