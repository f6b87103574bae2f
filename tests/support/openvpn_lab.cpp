/*
 * Test helpers that drive the OpenVPN binary through bash. They write a server configuration and
 * poll its log for start-up, issue a client certificate from the test CA with openssl, build
 * client profiles and splice one into the fake cloud API's configuration body. They also classify
 * how OpenVPN reads each configuration and whether it completes a handshake. Batches run eight at
 * a time through xargs, each run writing output beside its configuration file for the C++ side to
 * read back. Every OpenVPN process runs in its own network namespace.
 */
#include "tests/support/openvpn_lab.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "shared/process/command.hpp"
#include "tests/support/fake_cloud_api.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/shell.hpp"

namespace orvi::test {

namespace fs = boost::filesystem;

namespace {

// Runs the bash script once for each file ($1), eight at a time, with
// zeroth as its $0.
void run_on_each(const std::vector<fs::path>& files, const std::string& script, const std::string& zeroth)
{
    // Each path is quoted separately, so spaces and shell characters survive.
    std::string quoted;
    for (const auto& file : files) {
        quoted += " " + shell_quote(file.string());
    }
    // printf ends each path with NUL and xargs -0 splits on it. -n 1 gives each bash one path as
    // $1, and because bash -c takes the first argument after the script as $0, zeroth becomes $0.
    run_shell("printf '%s\\0'" + quoted + " | xargs -0 -P 8 -n 1 bash -c " + shell_quote(script) + " " +
              shell_quote(zeroth));
}

} // namespace

void use_openvpn_launcher(const fs::path& program_files)
{
#ifdef ORVI_VELMOD
    // The folder holding the ORVI_VELMOD file is expected to contain OpenVPN/openvpn.
    const fs::path service = fs::path(ORVI_VELMOD).parent_path();
    fs::create_directories(program_files / "OpenVPN" / "bin");
    // Creates ProgramFiles/OpenVPN/bin/openvpn as a link. create_symlink throws if the link
    // already exists. ProgramFiles and PATH are then overwritten for the whole process, so child
    // processes started later see them.
    fs::create_symlink(service / "OpenVPN" / "openvpn", program_files / "OpenVPN" / "bin" / "openvpn");
    ::setenv("ProgramFiles", program_files.string().c_str(), 1);
    ::setenv("PATH", (service.string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
#else
    (void)program_files;
    // Without ORVI_VELMOD defined, every call throws.
    throw std::logic_error("no velmod in this build");
#endif
}

fs::path write_openvpn_server_configuration(const fs::path& folder, const test_ca& ca, const std::string& options)
{
    const auto log = folder / "server.log";
    // options goes in verbatim after the port line, so each option must end with its own newline.
    // The log line makes the server write to the path returned.
    write_file(folder / "server.conf",
               "mode server\ntls-server\nlocal 127.0.0.1\nport 1194\n" + options +
               "topology subnet\nserver 10.8.0.0 255.255.255.0\ndh none\nverb 3\n"
               "ca " + ca.ca_file().string() + "\ncert " + ca.server().certificate.string() +
                   "\nkey " + ca.server().key.string() + "\nlog " + log.string() + "\n");
    return log;
}

bool wait_for_openvpn_server(const fs::path& log, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only after a failed look, so an already complete log returns true
    // even with a zero timeout. Otherwise the log is reread every 100 ms.
    while (read_file(log).find("Initialization Sequence Completed") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string issue_client_certificate(const test_ca& ca, const fs::path& folder, const std::string& public_key)
{
    fs::create_directories(folder);
    write_file(folder / "public.pem", public_key);
    // -force_pubkey signs the given public key with the CA key, so no client private key is
    // handled here. The certificate is valid for one day.
    orvi::process::run_command("openssl x509 -new -subj /CN=client -days 1 -force_pubkey " +
                               (folder / "public.pem").string() + " -CA " + ca.ca_file().string() + " -CAkey " +
                               (ca.folder() / "ca.key").string() + " -out " + (folder / "client.pem").string());
    return read_file(folder / "client.pem");
}

std::string openvpn_profile_head(const test_ca& ca)
{
    // Ends with the inline CA block, so callers append further profile lines after </ca>.
    return "client\ndev tap\nproto tcp-client\nremote 127.0.0.1 1194\nnobind\nverb 3\n<ca>\n" +
           read_file(ca.ca_file()) + "</ca>\n";
}

std::string v2_configuration_body(const std::string& profile)
{
    auto body = fake_cloud_api::v2_configuration();
    const std::string from = "remote vpn.example.invalid 1194\\n";
    // The fake body holds escaped newlines, so the markers search for a literal backslash-n.
    // Everything from the first escaped client line through the end of the remote line is
    // replaced. Both markers must be present, the remote line after client.
    const auto start = body.find("client\\n");
    const auto end = body.find(from) + from.size();
    std::string escaped;
    // JSON-style escaping: a newline becomes backslash and n, carriage return becomes backslash
    // and r, a quote gets a backslash, a backslash is doubled. For example "a\nb" becomes a\nb
    // with a literal backslash. Other characters pass through unchanged.
    for (char c : profile) {
        switch (c) {
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        default: escaped += c;
        }
    }
    body.replace(start, end - start, escaped);
    return body;
}

std::vector<openvpn_verdict> openvpn_reads(const std::vector<fs::path>& configurations)
{
    // The version line follows the options' checks; OpenVPN asks for
    // passwords next, then opens its device or its link. It runs in a
    // network namespace of its own, with no terminal; nothing later (name
    // resolution, the connection) is waited for. Killed: OpenVPN ignores
    // SIGTERM while it starts.
    const std::string one = "out=\"$1.out\"\n"
                            "unshare -n /usr/sbin/openvpn --config \"$1\" --verb 3 </dev/null >\"$out\" 2>&1 &\n"
                            "pid=$!\n"
                            "for i in $(seq 500); do\n"
                            "  grep -q -e \"can't ask for\" -e ' link remote:' -e 'TUN/TAP device' -e 'Attempting to"
                            " establish' \"$out\" && break\n"
                            "  kill -0 $pid 2>/dev/null || break\n"
                            "  sleep 0.02\n"
                            "done\n"
                            "kill -KILL $pid 2>/dev/null; wait $pid\n";
    // Each run's output goes to its configuration path plus .out, which is read back below.
    run_on_each(configurations, one, "verdict");
    std::vector<openvpn_verdict> verdicts;
    for (const auto& configuration : configurations) {
        openvpn_verdict verdict;
        verdict.output = read_file(configuration.string() + ".out");
        const auto has = [&](const char* text) { return verdict.output.find(text) != std::string::npos; };
        // The first line that holds text.
        const auto line_with = [&](const char* text) {
            // Example: in "a\nX here\nb", X is at 2, the newline before it at 1 and the one after
            // at 8, giving "X here". On the first line from is 0, and on a last line without a
            // newline the length overflows, so substr takes the rest.
            const auto at = verdict.output.find(text);
            const auto start = verdict.output.rfind('\n', at);
            const auto from = start == std::string::npos ? 0 : start + 1;
            return verdict.output.substr(from, verdict.output.find('\n', at) - from);
        };
        // The line before the first that holds text (which it holds).
        const auto line_before = [&](const char* text) {
            // Example: in "p\nq\nX", the newline before X is at 3 and the one before that at 1,
            // giving "q". If the text is on the first line, no line comes before it and the result
            // is empty.
            const auto end = verdict.output.rfind('\n', verdict.output.find(text));
            if (end == std::string::npos || end == 0) {
                return std::string();
            }
            const auto start = verdict.output.rfind('\n', end - 1);
            const auto from = start == std::string::npos ? 0 : start + 1;
            return verdict.output.substr(from, end - from);
        };
        const char* const stop = "Options error:";
        const char* const fatal = "Exiting due to fatal error";
        const char* const ignored = "Unrecognized option or missing or extra parameter(s)";
        const char* const asks = "can't ask for";
        // Checked in order of precedence: an options error wins over a password prompt, which wins
        // over a fatal exit.
        if (has(stop)) {
            verdict.reading = openvpn_reading::stops;
            verdict.reason = line_with(stop);
        } else if (has(asks)) {
            verdict.reading = openvpn_reading::asks;
            verdict.reason = line_with(asks);
        } else if (has(fatal) && !has(" OpenVPN 2.")) {
            // A file it cannot read as a configuration (a block not closed).
            verdict.reading = openvpn_reading::stops;
            verdict.reason = line_with("ERROR:");
        } else if (has(fatal)) {
            // An option its TLS library refuses (a cipher list OpenSSL
            // cannot read): the line before says which.
            verdict.reading = openvpn_reading::stops;
            verdict.reason = line_before(fatal);
        } else if (!has(" OpenVPN 2.")) {
            verdict.reading = openvpn_reading::unknown;
        } else if (has(ignored)) {
            verdict.reading = openvpn_reading::ignores;
            verdict.reason = line_with(ignored);
        } else {
            // Reached the version line with no options error, no password prompt, no fatal exit
            // and no unrecognised option.
            verdict.reading = openvpn_reading::takes;
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

std::vector<openvpn_handshake> openvpn_meets_unsound_server(const std::vector<fs::path>& configurations,
                                                            const test_ca& ca)
{
    const auto server = ca.folder() / "unsound-server.conf";
    write_file(server, "mode server\ntls-server\nlocal 127.0.0.1\nport 1\nproto udp\ndev tun\n"
                       "server 10.9.0.0 255.255.255.0\ntopology subnet\ndh none\nverb 3\n"
                       "tls-cipher aNULL:eNULL:@SECLEVEL=0\ntls-version-max 1.2\n"
                       "verify-client-cert none\nscript-security 2\nauth-user-pass-verify /bin/true via-env\n"
                       "auth-user-pass-optional\n"
                       "ca " + ca.ca_file().string() + "\ncert " + ca.server().certificate.string() +
                       "\nkey " + ca.server().key.string() + "\n");
    // The server reads the client's peer info once the handshake is
    // through; without a shared suite it says "TLS Error".
    const std::string one = "unshare -n bash -c '\n"
                            "ip link set lo up\n"
                            "openvpn --config \"$1\" >\"$2.server\" 2>&1 &\n"
                            "server=$!\n"
                            "for i in $(seq 500); do\n"
                            "  grep -q \"Initialization Sequence Completed\" \"$2.server\" && break\n"
                            "  sleep 0.02\n"
                            "done\n"
                            "openvpn --config \"$2\" --verb 3 </dev/null >\"$2.client\" 2>&1 &\n"
                            "client=$!\n"
                            "for i in $(seq 1000); do\n"
                            "  grep -q -e \"peer info: IV_VER\" -e \"TLS Error\" \"$2.server\" && break\n"
                            "  kill -0 $client 2>/dev/null || break\n"
                            "  sleep 0.02\n"
                            "done\n"
                            "kill -KILL $client $server 2>/dev/null; wait\n"
                            "' handshake \"$0\" \"$1\"\n";
    // The server configuration goes in as $0 and each client configuration as $1. The inner bash
    // gets them as $1 and $2, so the .server and .client logs sit beside the client configuration.
    // Each pair runs in its own namespace with lo up, so all eight servers can use port 1 at once.
    run_on_each(configurations, one, server.string());
    std::vector<openvpn_handshake> handshakes;
    for (const auto& configuration : configurations) {
        openvpn_handshake handshake;
        handshake.server_output = read_file(configuration.string() + ".server");
        handshake.client_output = read_file(configuration.string() + ".client");
        // Counts as through only when the server logged the client's peer info, which it reads
        // after the handshake completes.
        handshake.through = handshake.server_output.find("peer info: IV_VER") != std::string::npos;
        handshakes.push_back(std::move(handshake));
    }
    return handshakes;
}

} // namespace orvi::test
