// The certificate generator against the openssl command line.
#include <sys/stat.h>

#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certificate_utility/certificate_generator.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/program_run.hpp"

namespace {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using certificate_utility::certificate_fingerprint;
using certificate_utility::generate_self_signed_certificate;

std::string openssl(const std::vector<std::string>& arguments)
{
    orvi::test::program_options options;
    options.arguments = {"/usr/bin/openssl"};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    const auto result = orvi::test::run_program(options, true);
    return std::to_string(result.exit_code) + ":" + result.out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct certificate_facts {
    long version = -1;
    std::string signature;
    int key_bits = 0;
    int valid_days = -1;
    int valid_seconds = -1;
    std::string subject;
};

certificate_facts read_facts(const fs::path& pem)
{
    certificate_facts facts;
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(pem.c_str(), "rb"), BIO_free);
    if (!file) {
        return facts;
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    if (!certificate) {
        return facts;
    }
    facts.version = X509_get_version(certificate.get());
    facts.signature = OBJ_nid2ln(X509_get_signature_nid(certificate.get()));
    facts.key_bits = EVP_PKEY_get_bits(X509_get0_pubkey(certificate.get()));
    ASN1_TIME_diff(&facts.valid_days, &facts.valid_seconds, X509_get0_notBefore(certificate.get()),
                   X509_get0_notAfter(certificate.get()));
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof subject);
    facts.subject = subject;
    return facts;
}

class certificate_generator : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / fs::unique_path("orvi-generator-%%%%-%%%%");
        fs::create_directories(folder_);
    }
    void TearDown() override
    {
        boost::system::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    bool generate(const std::string& configuration, unsigned formats = certificate_utility::pem |
                                                                        certificate_utility::der)
    {
        orvi::test::write_file(configuration_path(), configuration);
        return generate_self_signed_certificate(configuration_path().string(), key().string(), base().string(),
                                                formats);
    }

    fs::path configuration_path() const { return folder_ / "openssl.cnf"; }
    fs::path base() const { return folder_ / "ssl_cert"; }
    fs::path pem() const { return folder_ / "ssl_cert.pem"; }
    fs::path der() const { return folder_ / "ssl_cert.cer"; }
    fs::path key() const { return folder_ / "ssl_key.pem"; }

    std::vector<std::string> logged() const
    {
        std::vector<std::string> lines;
        for (const auto& record : log_.records()) {
            lines.push_back(std::string(boost::log::trivial::to_string(record.severity)) + " " + record.message);
        }
        return lines;
    }

    fs::path folder_;
    orvi::test::log_capture log_;
};

// The configuration that is installed with the programs.
TEST_F(certificate_generator, shipped_configuration_gives_a_certificate_that_verifies_for_localhost)
{
    ASSERT_TRUE(generate(orvi::test::read_file(ORVI_OPENSSL_CNF)));

    const std::string text = openssl({"x509", "-in", pem().string(), "-noout", "-text"});
    EXPECT_TRUE(contains(text, "Version: 3 (0x2)")) << text;
    EXPECT_TRUE(contains(text, "Signature Algorithm: sha256WithRSAEncryption")) << text;
    EXPECT_TRUE(contains(text, "Public-Key: (2048 bit)")) << text;
    EXPECT_TRUE(contains(text, "DNS:localhost, IP Address:127.0.0.1")) << text;
    EXPECT_TRUE(contains(text, "TLS Web Server Authentication")) << text;
    // A root in a system trust store: Chromium refuses one marked as no CA or
    // unable to sign certificates.
    EXPECT_FALSE(contains(text, "Basic Constraints")) << text;
    EXPECT_FALSE(contains(text, "X509v3 Key Usage")) << text;
    EXPECT_EQ(read_facts(pem()).valid_days, 397); // browsers accept at most 398

    for (const auto& name : std::vector<std::vector<std::string>>{{"-verify_hostname", "localhost"},
                                                                   {"-verify_ip", "127.0.0.1"}}) {
        EXPECT_EQ(openssl({"verify", "-x509_strict", "-purpose", "sslserver", name[0], name[1], "-CAfile",
                           pem().string(), pem().string()}),
                  "0:" + pem().string() + ": OK\n");
    }
    EXPECT_NE(openssl({"verify", "-verify_hostname", "example.com", "-CAfile", pem().string(), pem().string()})
                  .rfind("0:", 0),
              0u);

    // The DER file holds the same certificate, and the key belongs to it.
    EXPECT_EQ(openssl({"x509", "-inform", "DER", "-in", der().string()}), "0:" + orvi::test::read_file(pem()));
    EXPECT_EQ(openssl({"x509", "-in", pem().string(), "-noout", "-pubkey"}),
              openssl({"pkey", "-in", key().string(), "-pubout"}));
    EXPECT_TRUE(contains(orvi::test::read_file(key()), "-----BEGIN PRIVATE KEY-----"));
}

// The key is never readable by others, also when an older key was.
TEST_F(certificate_generator, private_key_is_replaced_by_a_file_for_its_owner_only)
{
    orvi::test::write_file(key(), "old");
    ::chmod(key().c_str(), 0644);
    ASSERT_TRUE(generate(orvi::test::read_file(ORVI_OPENSSL_CNF)));
    struct stat info {};
    ASSERT_EQ(::stat(key().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(folder_ / "ssl_key.pem.tmp"));
    EXPECT_NE(orvi::test::read_file(key()), "old");
}

// The certificate is public, the key its owner's, whatever the umask and
// whatever rights the files had before.
TEST_F(certificate_generator, files_have_their_modes_whatever_the_umask)
{
    for (const mode_t umask : {000, 077}) {
        SCOPED_TRACE("umask " + std::to_string(umask));
        for (const auto& file : {pem(), der(), key()}) {
            orvi::test::write_file(file, "old");
            ::chmod(file.c_str(), 0666);
        }
        // Written before: under umask 0 it would be every user's to change, and refused.
        orvi::test::write_file(configuration_path(), orvi::test::read_file(ORVI_OPENSSL_CNF));
        const mode_t previous = ::umask(umask);
        const bool generated = generate_self_signed_certificate(configuration_path().string(), key().string(),
                                                                base().string(), certificate_utility::pem |
                                                                                     certificate_utility::der);
        ::umask(previous);
        ASSERT_TRUE(generated);
        for (const auto& [file, mode] : std::vector<std::pair<fs::path, mode_t>>{{pem(), 0644}, {der(), 0644},
                                                                                 {key(), 0600}}) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, mode) << file;
            EXPECT_NE(orvi::test::read_file(file), "old") << file;
        }
    }
}

struct generation_case {
    const char* name;
    std::string configuration;
    unsigned formats;
    bool generated;
    std::vector<std::string> messages; // after the "loading" line
    bool pem, der;
    certificate_facts facts; // checked when the PEM file is written; -1 / empty: not checked
};

// Test names show the case's name instead of its bytes.
void PrintTo(const generation_case& c, std::ostream* out)
{
    *out << c.name;
}

const std::string minimal = "[req]\ndistinguished_name = dn\n[dn]\nCN = localhost\n";
const std::string missing_days = "warning configuration is missing 'req.default_days': falling back to default '30'";
const std::string missing_extensions =
    "warning configuration is missing 'req.x509_extensions': continuing without adding V3 extensions";
const std::string missing_md = "warning configuration is missing 'req.default_md': falling back to default 'sha512'";
const std::string missing_bits = "warning configuration is missing 'req.default_bits': falling back to default '2048'";
const std::string full_header = "[req]\ndistinguished_name = dn\ndefault_days = 1\ndefault_md = sha256\n";

class generation : public certificate_generator, public ::testing::WithParamInterface<generation_case> {};

TEST_P(generation, writes_what_the_configuration_asks_for)
{
    const auto& c = GetParam();
    EXPECT_EQ(generate(c.configuration, c.formats), c.generated);

    auto expected = c.messages;
    expected.insert(expected.begin(), "info [openssl] loading configuration file '" + configuration_path().string() + "'...");
    for (std::size_t i = 1; i < expected.size(); ++i) {
        expected[i].insert(expected[i].find(' ') + 1, "[openssl] ");
    }
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(fs::exists(pem()), c.pem);
    EXPECT_EQ(fs::exists(der()), c.der);
    EXPECT_EQ(fs::exists(key()), c.generated);
    if (c.pem) {
        const auto facts = read_facts(pem());
        if (c.facts.version >= 0) {
            EXPECT_EQ(facts.version, c.facts.version);
        }
        if (!c.facts.signature.empty()) {
            EXPECT_EQ(facts.signature, c.facts.signature);
        }
        if (c.facts.key_bits > 0) {
            EXPECT_EQ(facts.key_bits, c.facts.key_bits);
        }
        if (c.facts.valid_days >= 0) {
            // Each end is read from the clock when it is set: a second may pass between them.
            const long seconds = facts.valid_days * 86400L + facts.valid_seconds;
            EXPECT_GE(seconds, c.facts.valid_days * 86400L);
            EXPECT_LE(seconds, c.facts.valid_days * 86400L + 1);
        }
        if (!c.facts.subject.empty()) {
            EXPECT_EQ(facts.subject, c.facts.subject);
        }
    }
}

const generation_case generation_cases[] = {
    {"only_a_name", minimal, 3, true, {missing_days, missing_extensions, missing_md, missing_bits}, true, true,
     {0, "sha512WithRSAEncryption", 2048, 30, -1, "/CN=localhost"}},
    {"no_key_at_all", "[req]\n", 3, false,
     {missing_days, "error configuration is missing 'req.distinguished_name': no distinguished name configuration found"},
     false, false, {}},
    {"full_configuration", full_header + "default_bits = 2048\nx509_extensions = ext\n[ext]\nbasicConstraints = CA:FALSE\n"
                           "[dn]\nCN = x\n",
     3, true, {}, true, true, {2, "sha256WithRSAEncryption", 2048, 1, -1, "/CN=x"}},
    {"digest_named_default", "[req]\ndistinguished_name = dn\ndefault_days = 0\ndefault_md = default\n"
                             "default_bits = 2048\n[dn]\nCN = x\n",
     3, true,
     {missing_extensions,
      "warning configuration 'req.default_md' value 'default' is invalid: falling back to default 'sha512'"},
     true, true, {0, "sha512WithRSAEncryption", 2048, 0, -1, {}}},
    {"key_below_minimum", full_header + "default_bits = 511\n[dn]\nCN = x\n", 3, true,
     {missing_extensions, "warning configuration 'req.default_bits' value '511' is invalid: minimum key length is "
                          "'512': falling back to default '2048'"},
     true, true, {-1, {}, 2048, -1, -1, {}}},
    {"key_at_minimum", full_header + "default_bits = 512\n[dn]\nCN = x\n", 3, true, {missing_extensions}, true, true,
     {-1, {}, 512, -1, -1, {}}},
    {"refused_attribute", full_header + "default_bits = 2048\n[dn]\nnoSuchAttribute = a\nO = Org\n", 3, true,
     {"warning unable to add attribute 'noSuchAttribute' to distinguished name with value 'a'", missing_extensions},
     true, true, {-1, {}, -1, -1, -1, "/O=Org"}},
    {"only_refused_attributes", full_header + "[dn]\nnoSuchAttribute = a\n", 3, false,
     {"warning unable to add attribute 'noSuchAttribute' to distinguished name with value 'a'",
      "error distinguished name configuration has no values"},
     false, false, {}},
    {"empty_name_section", full_header + "[dn]\n[other]\nx = y\n", 3, false,
     {"error distinguished name configuration has no values"}, false, false, {}},
    {"name_section_missing", "[req]\ndistinguished_name = nowhere\ndefault_days = 1\n", 3, false, {}, false, false,
     {}},
    {"bad_extension_section", full_header + "x509_extensions = nowhere\n[dn]\nCN = x\n", 3, false,
     {"error unable to load extension section 'nowhere'"}, false, false, {}},
    {"no_format", full_header + "default_bits = 2048\n[dn]\nCN = x\n", 0, false,
     {missing_extensions, "error unable to write certificate: no valid certificate formats"}, false, false, {}},
    {"pem_alone", full_header + "default_bits = 2048\n[dn]\nCN = x\n", certificate_utility::pem, true,
     {missing_extensions}, true, false, {}},
    {"der_alone", full_header + "default_bits = 2048\n[dn]\nCN = x\n", certificate_utility::der, true,
     {missing_extensions}, false, true, {}},
};

INSTANTIATE_TEST_SUITE_P(cases, generation, ::testing::ValuesIn(generation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// What OpenSSL would take for a syntax error is not of the form taken:
// refused before OpenSSL parses it, naming its line.
TEST_F(certificate_generator, line_of_another_form_is_refused_naming_its_line_and_nothing_is_written)
{
    std::string configuration = minimal;
    for (int line = 5; line < 12; ++line) {
        configuration += "# line\n";
    }
    configuration += "this line has no equals sign\n";
    EXPECT_FALSE(generate(configuration));
    EXPECT_EQ(logged().back(), "error [openssl] refusing configuration file '" + configuration_path().string() +
                                   "': line 12: not a blank line, a comment, a section header ([ name ]) or a setting "
                                   "(name = value) of letters, digits, '_', '.' and '-' (only sections and plain "
                                   "settings are read, nothing that reaches another file)");
    EXPECT_EQ(logged().size(), 2u);
    EXPECT_FALSE(fs::exists(pem()) || fs::exists(der()) || fs::exists(key()));
}

// A configuration that would have OpenSSL open another file, as the
// administrator, is refused before it is parsed: the file it names is never
// read, and nothing is written.
TEST_F(certificate_generator, configuration_that_reaches_another_file_is_refused)
{
    const fs::path included = folder_ / "included.cnf";
    orvi::test::write_file(included, "[dn]\nCN = included\n");
    EXPECT_FALSE(generate("[req]\ndistinguished_name = dn\n.include " + included.string() + "\n"));
    EXPECT_EQ(logged().back(), "error [openssl] refusing configuration file '" + configuration_path().string() +
                                   "': line 3: a directive (.include, .pragma): it makes OpenSSL open another file "
                                   "(only sections and plain settings are read, nothing that reaches another file)");
    EXPECT_FALSE(fs::exists(pem()) || fs::exists(der()) || fs::exists(key()));
}

TEST_F(certificate_generator, missing_configuration_file_is_reported)
{
    EXPECT_FALSE(generate_self_signed_certificate((folder_ / "none.cnf").string(), key().string(), base().string(), 3));
    EXPECT_EQ(logged().back(), "error [openssl] unable to load configuration file '" + (folder_ / "none.cnf").string() +
                                   "': the file does not exist");
}

// The certificate files are renamed into place only once the key is written too.
TEST_F(certificate_generator, unwritable_key_folder_leaves_no_certificate_written)
{
    orvi::test::write_file(configuration_path(), orvi::test::read_file(ORVI_OPENSSL_CNF));
    const fs::path key = folder_ / "missing" / "key.pem";
    EXPECT_FALSE(generate_self_signed_certificate(configuration_path().string(), key.string(), base().string(), 3));
    EXPECT_EQ(logged().back(), "error [openssl] unable to open '" + key.string() + "': unable to write key to disk");
    EXPECT_FALSE(fs::exists(pem()));
    EXPECT_FALSE(fs::exists(der()));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1) << "a stray file";
}

// Log lines stay lines, and read as they are, whatever the configuration
// file holds (control characters it may not hold at all).
TEST_F(certificate_generator, text_of_the_file_is_escaped_in_log_lines)
{
    generate("[req]\ndistinguished_name = dn\n[dn]\nnoSuchAttribute = a\xe2\x80\xae" "b\xff\nCN = x\n");
    bool found = false;
    for (const auto& line : logged()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        found = found || contains(line, "with value 'a\\xe2\\x80\\xaeb\\xff'");
    }
    EXPECT_TRUE(found) << ::testing::PrintToString(logged());
}

TEST_F(certificate_generator, fingerprint_matches_openssl)
{
    ASSERT_TRUE(generate(orvi::test::read_file(ORVI_OPENSSL_CNF)));
    const std::string reference = openssl({"x509", "-in", pem().string(), "-noout", "-fingerprint", "-sha256"});

    struct fingerprint_case {
        const char* digest;
        const char* warning;
    };
    for (const fingerprint_case c : {fingerprint_case{"sha256", nullptr},
                                     fingerprint_case{"no-such-digest",
                                                      "warning [openssl] fingerprint algorithm 'no-such-digest' is "
                                                      "invalid: falling back to default 'sha256'"}}) {
        SCOPED_TRACE(c.digest);
        log_.clear();
        std::string fingerprint;
        ASSERT_TRUE(certificate_fingerprint(pem().string(), c.digest, fingerprint));
        EXPECT_EQ(fingerprint.size(), 95u);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789ABCDEF:"), std::string::npos) << fingerprint;
        EXPECT_EQ(reference, "0:sha256 Fingerprint=" + fingerprint + "\n");
        EXPECT_EQ(logged(), c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    }

    std::string sha1;
    ASSERT_TRUE(certificate_fingerprint(pem().string(), "sha1", sha1));
    EXPECT_EQ(sha1.size(), 59u);
}

TEST_F(certificate_generator, fingerprint_of_a_file_without_a_pem_certificate_fails)
{
    ASSERT_TRUE(generate(orvi::test::read_file(ORVI_OPENSSL_CNF)));
    for (const auto& [file, message] : std::vector<std::pair<fs::path, std::string>>{
             {der(), "error [openssl] unable to read certificate from '" + der().string() + "'"},
             {folder_ / "none.pem", "error [openssl] unable to open '" + (folder_ / "none.pem").string() +
                                        "': unable to read certificate from disk"}}) {
        SCOPED_TRACE(file.string());
        log_.clear();
        std::string fingerprint = "unchanged";
        EXPECT_FALSE(certificate_fingerprint(file.string(), "sha256", fingerprint));
        EXPECT_EQ(fingerprint, "unchanged");
        EXPECT_EQ(logged(), std::vector<std::string>{message});
    }
}

} // namespace
