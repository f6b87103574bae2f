#include "shared/auxiliary/ssl/openssl_configuration.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"

namespace {

using orvi::auxiliary::ssl::openssl_configuration_fault;

// The configuration installed with the programs is taken.
TEST(openssl_configuration, the_shipped_one_is_taken)
{
    EXPECT_EQ(openssl_configuration_fault(orvi::test::read_file(ORVI_OPENSSL_CNF)).value_or(""), "");
}

// Every way the text could reach another file is refused, with the line and
// why; plain sections and settings, whatever their values, are taken, and
// what is merely malformed is left to OpenSSL, which names the line.
TEST(openssl_configuration, what_could_reach_another_file_is_refused)
{
    const std::string directive = "a directive (.include, .pragma): it makes OpenSSL open another file";
    const std::string variable =
        "'$' expands a variable ($ENV::NAME reads the environment), which could name a file";
    const struct {
        const char* name;
        std::string text;
        std::string fault; // empty: taken
    } cases[] = {
        {"sections and settings", "# c\n[ req ]\ndefault_days = 397\n\n[subject]\nCN=localhost # c\n", ""},
        {"CR LF line ends", "[ req ]\r\ndefault_md = sha256\r\n", ""},
        {"section references and dotted names", "subjectAltName = @names\nDNS.1 = x\n0.organizationName = O\n", ""},
        {"an escaped quote and a hash in quotes", "CN = \"a # b\" \\\" c\n", ""},
        {"a missing equals sign, left to OpenSSL", "this line has no equals sign\n", ""},
        {"include and include_dir as names of settings", "include = x\n", ""},
        {"no line end at the end", "[ req ]\ndefault_bits = 2048", ""},
        {".include", "[ req ]\n.include /etc/shadow\n", "line 2: " + directive},
        {".include with '='", ".include=/etc/shadow\n", "line 1: " + directive},
        {".include indented", "  \t.include \\\\host\\share\\x.cnf\n", "line 1: " + directive},
        {".include of a pipe", ".include \\\\.\\pipe\\x\n", "line 1: " + directive},
        {".pragma", ".pragma dollarid:on\n", "line 1: " + directive},
        {".pragma includedir", ".pragma includedir:/tmp\n", "line 1: " + directive},
        {"any directive to come", ".anything\n", "line 1: " + directive},
        {"a continued line joins a directive", "x = y\n.inc\\\nlude /etc/shadow\n",
         "line 2: a line continued on the next (ending in '\\'), which can hide a directive"},
        {"the environment", "RANDFILE = $ENV::HOME/.rnd\n", "line 1: " + variable},
        {"another setting's value", "CN = ${req::x}\n", "line 1: " + variable},
        {"a variable in a comment", "# $ENV::x\n", "line 1: " + variable},
        {"a setting of another section", "[ a ]\nreq::default_days = 1\n",
         "line 2: a setting of another section (section::name)"},
        {"module loading", "openssl_conf = init\n[init]\nproviders = p\n[p]\nx = y\n",
         "line 1: openssl_conf loads modules, engines and providers from files"},
        {"module loading, spaced", "  openssl_conf\t=init\n",
         "line 1: openssl_conf loads modules, engines and providers from files"},
        {"a NUL byte", std::string("CN = a\0.include x\n", 18), "line 1: a control character"},
        {"a lone CR", "CN = a\r.include x\n", "line 1: a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openssl_configuration_fault(c.text).value_or(""), c.fault);
    }
}

} // namespace
