/*
 * Tests openssl_configuration_fault, which takes a configuration text and returns an empty
 * optional when it takes the text, or a message "line N: why" for the first line it refuses. One
 * test takes the shipped configuration, and a table checks the exact fault for each form. The last
 * test hands each text, unchecked, to OpenSSL through make_self_signed and an NCONF load and dump.
 * Files, a FIFO and an environment variable there hold a marker, and any text whose parse shows
 * that marker must be refused by the check. fifo_feeder keeps the FIFO fed, so that OpenSSL
 * opening it does not hang the test.
 */
#include "shared/auxiliary/ssl/openssl_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "certificate_utility/self_signed_certificate.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::auxiliary::ssl::openssl_configuration_fault;

// The configuration installed with the programs is taken.
TEST(openssl_configuration, the_shipped_one_is_taken)
{
    // value_or("") turns "taken" into an empty string, so a refusal shows its message in the
    // failure.
    EXPECT_EQ(openssl_configuration_fault(orvi::test::read_file(ORVI_OPENSSL_CNF)).value_or(""), "");
}

// Only the lines of the small form are taken, whatever their values; every
// other line is refused with its number and why.
TEST(openssl_configuration, only_the_small_form_is_taken)
{
    // The reasons a refused line may give; each expected fault is "line N: " followed by one of
    // them, or by a message written out in its row.
    const std::string directive = "a directive (.include, .pragma): it makes OpenSSL open another file";
    const std::string variable = "'$' expands a variable ($ENV::NAME reads the environment)";
    const std::string escape = "'\\' escapes a character or continues the line on the next";
    const std::string other_section = "a name of another section (section::name)";
    const std::string proxy_policy = "proxyCertInfo reads the file its policy names (policy:file:)";
    const std::string form =
        "not a blank line, a comment, a section header ([ name ]) or a setting (name = value) of letters, digits, "
        "'_', '.' and '-'";
    // Only the first refused line is reported, and on that line one reason wins. A byte order mark
    // outranks the .include after it; '\\' outranks the '.' that starts a directive; another
    // section's name outranks the directive after "x::". A '$' is refused even inside a comment.
    // The NUL row builds its string with an explicit length of 18, so the bytes after the NUL are
    // kept. CR LF line ends are taken, while a lone CR is a control character.
    const struct {
        const char* name;
        std::string text;
        std::string fault; // empty: taken
    } cases[] = {
        {"sections and settings", "# c\n[ req ]\ndefault_days = 397\n\n[subject]\nCN=localhost # c\n", ""},
        {"CR LF line ends", "[ req ]\r\ndefault_md = sha256\r\n", ""},
        {"indented, with tabs", "\t[\treq\t]\t# c\n  \tdefault_md\t=\tsha256\n \t\n", ""},
        {"section references and dotted names", "subjectAltName = @names\nDNS.1 = x\n0.organizationName = O\n", ""},
        {"names with '-' and '_'", "[ a-b_c ]\n_x-y.z = 1\n", ""},
        {"values of any text but '$' and '\\'", "CN = \"a # b\" 'c' = d @e \xc3\xa9 .include x\nO =\n", ""},
        {"include and include_dir as names of settings", "include = x\ninclude_dir = y\nx.include = z\n", ""},
        {"no line end at the end", "[ req ]\ndefault_bits = 2048", ""},
        {"an empty text", "", ""},
        {"a byte order mark", "\xef\xbb\xbf[ req ]\n", "line 1: a byte order mark before the first line"},
        {"a byte order mark before .include", "\xef\xbb\xbf.include /etc/shadow\n",
         "line 1: a byte order mark before the first line"},
        {".include", "[ req ]\n.include /etc/shadow\n", "line 2: " + directive},
        {".include with '='", ".include=/etc/shadow\n", "line 1: " + directive},
        {".include indented", "  \t.include /etc/x.cnf\n", "line 1: " + directive},
        {".pragma", ".pragma dollarid:on\n", "line 1: " + directive},
        {"any directive to come", ".anything = x\n", "line 1: " + directive},
        {"a directive after another section's name", "x::.include /etc/shadow\n", "line 1: " + other_section},
        {"a setting of another section", "[ a ]\nreq::default_days = 1\n", "line 2: " + other_section},
        {"a continued line joins a directive", "x = y\n.inc\\\nlude /etc/shadow\n", "line 2: " + escape},
        {"an escaped quote", "CN = \"a\\\" b\"\n", "line 1: " + escape},
        {"the environment", "RANDFILE = $ENV::HOME/.rnd\n", "line 1: " + variable},
        {"another setting's value", "CN = ${req::x}\n", "line 1: " + variable},
        {"a variable in a comment", "# $ENV::x\n", "line 1: " + variable},
        {"a line without '='", "this line has no equals sign\n", "line 1: " + form},
        {"a name of other characters", "a:b = c\n", "line 1: " + form},
        {"a name with a blank", "a b = c\n", "line 1: " + form},
        {"a name of letters outside ASCII", "\xc3\xa9 = c\n", "line 1: " + form},
        {"a setting without a name", "= c\n", "line 1: " + form},
        {"a header not closed", "[ req\n", "line 1: " + form},
        {"a header of two names", "[ a b ]\n", "line 1: " + form},
        {"a header with more after it", "[ a ] b\n", "line 1: " + form},
        {"a header without a name", "[ ]\n", "line 1: " + form},
        {"a comment of the other kind", "; c\n", "line 1: " + form},
        {"module loading", "openssl_conf = init\n[init]\nproviders = p\n[p]\nx = y\n",
         "line 1: openssl_conf loads modules, engines and providers from files"},
        {"an extension that reads a file", "[ e ]\nproxyCertInfo = language:id-ppl-anyLanguage,policy:file:/x\n",
         "line 2: " + proxy_policy},
        {"that extension in other letters", "PROXYCERTINFO = x\n", "line 1: " + proxy_policy},
        {"module loading, spaced", "  openssl_conf\t=init\n",
         "line 1: openssl_conf loads modules, engines and providers from files"},
        {"a NUL byte", std::string("CN = a\0.include x\n", 18), "line 1: a control character"},
        {"a lone CR", "CN = a\r.include x\n", "line 1: a control character"},
    };
    // Each case is checked on its own, with its name in the trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(openssl_configuration_fault(c.text).value_or(""), c.fault);
    }
}

// The marker that a configuration OpenSSL was led to read puts into what it parsed.
const std::string marker = "velmod-witness-3f9c1e";
// The environment variable that the $ENV rows name; the test sets it to the marker.
const char* const marker_variable = "VELMOD_WITNESS_MARKER";

// Feeds the witness configuration into a FIFO whenever a reader opens it,
// so that a row that makes OpenSSL read the FIFO never hangs the test;
// stops when told or after a minute.
class fifo_feeder {
public:
    // Starts the feeding thread at once. The lambda holds its own copies of the path and the text,
    // so the caller's objects are not needed after construction.
    fifo_feeder(const fs::path& fifo, std::string text)
        : thread_([this, path = fifo.string(), text = std::move(text)] { feed(path, text); })
    {
    }
    // The thread sees stop_ only between attempts, so the join can wait up to one pause of 50 ms,
    // or for a write that is still blocked.
    ~fifo_feeder()
    {
        stop_ = true;
        thread_.join();
    }

private:
    // Opens the FIFO for writing each time a reader holds it, writes the whole text and closes it,
    // so each read of the FIFO gets a whole file ending at the close.
    void feed(const std::string& path, const std::string& text)
    {
        // The deadline ends the loop even if the destructor is never reached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            // ENXIO until a reader has it open.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, 0);
                const auto written = ::write(fd, text.data(), text.size());
                // A short or failed write only gives the reader less text; the loop goes on.
                static_cast<void>(written);
                ::close(fd);
                // Time for the reader to take the end of the file and let go.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Opens the FIFO again to serve the next reader.
                continue;
            }
            // Any error other than "no reader yet" ends the feeding.
            if (errno != ENXIO) {
                return;
            }
            // Polls for a reader every 5 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Atomic because the destructor writes it on one thread while feed reads it on the other.
    std::atomic<bool> stop_{false};
    // Declared after stop_, so stop_ is initialized before the thread that reads it starts.
    std::thread thread_;
};

// Whether the marker shows in what OpenSSL made of text through the
// generator's own calls, unchecked: in the values it parsed (all of them,
// dumped) or in the certificate.
bool yields_marker(const std::string& text)
{
    // Collects the certificate's DER bytes and then the dump of every parsed value; the marker is
    // searched in both.
    std::string seen;
    // The generator's own path, with no check in front of it.
    const auto made = certificate_utility::make_self_signed(text, "row");
    if (made.certificate) {
        unsigned char* der = nullptr;
        // With der null, i2d_X509 allocates the buffer itself; OPENSSL_free releases it below, and
        // does nothing on a null pointer.
        const int length = i2d_X509(made.certificate.get(), &der);
        if (length > 0) {
            seen.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
        }
        OPENSSL_free(der);
    }
    // A second parse shows the marker even where it lands in a value that the certificate never
    // uses.
    CONF* conf = NCONF_new(nullptr);
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    BIO* out = BIO_new(BIO_s_mem());
    // Receives the line of a parse error; it is not checked.
    long line = 0;
    if (conf != nullptr && in != nullptr && out != nullptr && NCONF_load_bio(conf, in, &line) > 0 &&
        NCONF_dump_bio(conf, out) > 0) {
        char* data = nullptr;
        // The memory BIO's data has no terminating NUL, so the returned size bounds the copy.
        const long size = BIO_get_mem_data(out, &data);
        seen.append(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
    BIO_free(in);
    NCONF_free(conf);
    // Clears the errors of this row, so they do not show up in the next one.
    ERR_clear_error();
    return seen.find(marker) != std::string::npos;
}

// Each row is handed to OpenSSL through the calls the generator makes,
// without the check, beside the check's verdict: every row that OpenSSL
// would let reach another file or the environment (shown by the marker such
// a file or the environment holds) is refused, and what the check takes
// never yields the marker. The first row, the plain .include, shows the
// witness at work.
TEST(openssl_configuration, what_is_taken_reaches_nothing_in_openssl_itself)
{
    // A fresh folder for each run, holding the witness files and the FIFO.
    const fs::path folder = fs::temp_directory_path() / fs::unique_path("orvi-witness-%%%%-%%%%");
    fs::create_directories(folder / "included");
    // Removes the folder on every way out, including the return from a failed ASSERT. The
    // error_code overload keeps the destructor from throwing.
    struct cleanup {
        fs::path folder;
        ~cleanup()
        {
            boost::system::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } removed{folder};
    // A whole configuration of its own, whose certificate bears the marker.
    const std::string witness = "[ req ]\ndistinguished_name = witness_subject\ndefault_bits = 1024\n"
                                "[ witness_subject ]\nCN = " + marker + "\n";
    // The witness configuration as a file, for the .include rows and the policy rows.
    const auto file = (folder / "witness.cnf").string();
    orvi::test::write_file(file, witness);
    // The same witness inside a folder, for the row that includes a folder.
    orvi::test::write_file(folder / "included" / "a.cnf", witness);
    // A configuration that puts the environment variable into CN, for the row whose included file
    // reads the environment.
    const auto reads_environment = (folder / "environment.cnf").string();
    orvi::test::write_file(reads_environment, "[ req ]\ndistinguished_name = s\ndefault_bits = 1024\n"
                                              "[ s ]\nCN = $ENV::" + std::string(marker_variable) + "\n");
    const auto fifo = (folder / "witness.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    orvi::test::scoped_environment_variable variable(marker_variable);
    variable.set(marker);
    const std::string bom = "\xef\xbb\xbf";
    // own opens a subject section; rows append their CN line to it.
    const std::string own = "[ req ]\ndistinguished_name = s\ndefault_bits = 1024\n[ s ]\n";
    // extensions opens a section named by x509_extensions; rows append a proxyCertInfo line to it.
    const std::string extensions =
        "[ req ]\ndistinguished_name = s\ndefault_bits = 1024\nx509_extensions = e\n[ s ]\nCN = x\n[ e ]\n";

    // taken is what the check must decide; reaches_marker is what OpenSSL alone must do with the
    // row. The openssl_conf row is refused though it reaches nothing, and rows such as "include"
    // as a setting's name are taken and must reach nothing.
    const struct {
        const char* name;
        std::string text;
        bool taken;         // by the check
        bool reaches_marker; // OpenSSL, unchecked
    } rows[] = {
        {"the witness: .include", ".include " + file + "\n", false, true},
        {"a byte order mark before .include", bom + ".include " + file + "\n", false, true},
        {"a byte order mark before .include =", bom + ".include = " + file + "\n", false, true},
        {"x::.include", "x::.include " + file + "\n", false, true},
        {"x::.pragma includedir, then x::.include of a name",
         "x::.pragma includedir:" + folder.string() + "\nx::.include witness.cnf\n", false, true},
        {"x::.include of a folder", "x::.include " + (folder / "included").string() + "\n", false, true},
        {"x::.include of a FIFO", "x::.include " + fifo + "\n", false, true},
        {".include=", ".include=" + file + "\n", false, true},
        {".include indented", " \t.include " + file + "\n", false, true},
        {"a continued line joins .include", "x = y\n.inc\\\nlude " + file + "\n", false, true},
        {"an included file reads the environment", ".include " + reads_environment + "\n", false, true},
        {"$ENV::", own + "CN = $ENV::" + marker_variable + "\n", false, true},
        {"${ENV::}", own + "CN = ${ENV::" + std::string(marker_variable) + "}\n", false, true},
        {"an extension whose policy is read from a file",
         extensions + "proxyCertInfo = critical,language:id-ppl-anyLanguage,policy:file:" + file + "\n", false,
         true},
        {"an extension whose policy is read from a FIFO",
         extensions + "proxyCertInfo = critical,language:id-ppl-anyLanguage,policy:file:" + fifo + "\n", false,
         true},
        {"an extension whose policy section reads a file",
         extensions + "proxyCertInfo = critical,@pci\n[ pci ]\nlanguage = id-ppl-anyLanguage\npolicy = file:" +
             file + "\n",
         false, true},
        {"openssl_conf, refused though these calls load no module",
         "openssl_conf = init\n" + own + "CN = x\n[ init ]\nx = y\n", false, false},
        {"the shipped configuration", orvi::test::read_file(ORVI_OPENSSL_CNF), true, false},
        {"a configuration of the usual kind",
         "[ req ]\ndefault_bits = 1024\nprompt = no\ndefault_md = sha256\ndistinguished_name = dn\n"
         "x509_extensions = v3_req\n\n[ dn ]\nC = US\nST = State\nL = City\nO = Example, Inc.\n"
         "0.organizationalUnitName = Unit\nCN = www.example.com\nemailAddress = admin@example.com\n\n"
         "[ v3_req ]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
         "extendedKeyUsage = serverAuth, clientAuth\nsubjectKeyIdentifier = hash\n"
         "nsComment = \"Generated # here\"\nsubjectAltName = @alt_names\n[ alt_names ]\nDNS.1 = localhost\n"
         "DNS.2 = www.example.com\nIP.1 = 127.0.0.1\nIP.2 = ::1\n",
         true, false},
        {"the shipped configuration with CR LF line ends", [] {
             // The shipped text with each '\n' turned into "\r\n".
             std::string text;
             for (const char c : orvi::test::read_file(ORVI_OPENSSL_CNF)) {
                 text += c == '\n' ? std::string("\r\n") : std::string(1, c);
             }
             return text;
         }(), true, false},
        {"include as the name of a setting", own + "CN = x\ninclude = " + file + "\n", true, false},
        {"a name that ends in .include", own + "CN = x\nx.include = " + file + "\n", true, false},
        {".include in a value", own + "CN = .include " + file + "\n", true, false},
        {".include in a comment", own + "CN = x # .include " + file + "\n# .include " + file + "\n", true, false},
        {"the section ENV", own + "CN = x\n[ ENV ]\n" + marker_variable + " = y\n", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A feeder for each row: its destructor at the end of the row stops the thread, and the
        // FIFO rows cannot block.
        const fifo_feeder feeder(fifo, witness);
        // The check runs before OpenSSL parses the same text.
        const auto fault = openssl_configuration_fault(row.text);
        const bool reached = yields_marker(row.text);
        // An empty optional means taken; on a mismatch the fault is printed.
        EXPECT_EQ(!fault, row.taken) << fault.value_or("");
        EXPECT_EQ(reached, row.reaches_marker);
        // Whatever the check takes must never reach the marker, whatever the row expects.
        if (!fault) {
            EXPECT_FALSE(reached);
        }
    }
}

} // namespace
