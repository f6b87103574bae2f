// The whole service driven from headless Chromium (suite.mjs): a real velmod
// in a private network with its own ProgramData, the fake cloud API on
// localhost:8080, a scripted openvpn and ROUTE beside velmod, and the portal
// and framing pages served on 127.0.0.1:443 for an allowed https origin and
// a foreign one. The browser trusts the test CA through an NSS database in
// its HOME. Debian's firefox-esr loads the framing page too.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/fake_cloud_api.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_probe.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using orvi::test::fake_cloud_api;
using orvi::test::program_options;

const fs::path suite_folder = fs::path(ORVI_SOURCE_DIR) / "tests" / "browser";
// An https API host of the sector tables, so an allowed origin.
const std::string portal_host = "api.eu1.example.net";
const std::string foreign_host = "portal.foreign.example";
// Exactly 32 characters, as the portal sends it.
const std::string token = "Tk7rQ2mVx9LpZc4NbW8sHd3JfY6gAe5U";
const std::string sector = "devsec318402";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

void make_executable(const fs::path& file)
{
    fs::permissions(file, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
}

void write_script(const fs::path& file, const std::string& body)
{
    fs::create_directories(file.parent_path());
    orvi::test::write_file(file, "#!/bin/sh\n" + body);
    make_executable(file);
}

void copy_folder(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (fs::recursive_directory_iterator it(from), end; it != end; ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        if (fs::is_directory(it->path())) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

// Runs a set-up command; its output is part of the failure message.
void run(const std::vector<std::string>& arguments)
{
    program_options options;
    options.arguments = arguments;
    options.limit = 30s;
    const auto result = orvi::test::run_program(options, true);
    ASSERT_EQ(result.exit_code, 0) << arguments.front() << ": " << result.out;
}

class browser_suite : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        scratch_ = fs::temp_directory_path() / fs::unique_path("velmod-browser-%%%%-%%%%");
        install_ = scratch_ / "velmod";
        home_ = scratch_ / "home";
        fs::create_directories(install_);
        fs::create_directories(home_ / ".pki" / "nssdb");
        ASSERT_NO_FATAL_FAILURE(make_portal_certificate());
        ASSERT_NO_FATAL_FAILURE(trust_in_browser());
        install_velmod();
        ca_.trust(); // velmod checks the cloud API against the test CA
        orvi::test::write_file(program_data_.data_directory() / "configuration.json",
                               R"({"log":{"severity_level":"trace"}})");

        cloud_.emplace(ca_.server(), 8080);
        portal_.emplace(portal_identity_, 443);
        const std::string page = orvi::test::read_file(suite_folder / "portal.html");
        const std::string frames = orvi::test::read_file(suite_folder / "frame.html");
        portal_->set_handler([page, frames](const orvi::test::recorded_request& request) {
            if (request.method == "GET" && request.target == "/portal.html") {
                return orvi::test::canned_response::with(200, "text/html; charset=utf-8", page);
            }
            if (request.method == "GET" && request.target == "/frame.html") {
                return orvi::test::canned_response::with(200, "text/html; charset=utf-8", frames);
            }
            return orvi::test::canned_response::with(404, "text/plain", "not found\n");
        });

        program_options velmod;
        velmod.arguments = {(install_ / "velmod").string()};
        velmod.working_directory = install_;
        velmod_.emplace(velmod);
        ASSERT_TRUE(velmod_->started());
        ASSERT_EQ(orvi::test::wait_for_peer_certificate(9250, 20s),
                  orvi::test::certificate_of_file(install_ / "ssl_cert.pem"));
    }

    void TearDown() override
    {
        velmod_.reset();
        portal_.reset();
        cloud_.reset();
        boost::system::error_code ignored;
        if (!scratch_.empty()) {
            fs::remove_all(scratch_, ignored);
        }
    }

    // A certificate of the test CA for both page hosts.
    void make_portal_certificate()
    {
        const fs::path folder = ca_.folder();
        portal_identity_ = {scratch_ / "portal.pem", scratch_ / "portal.key"};
        const fs::path request = scratch_ / "portal.csr";
        const fs::path extensions = scratch_ / "portal.ext";
        orvi::test::write_file(extensions, "subjectAltName=DNS:" + portal_host + ",DNS:" + foreign_host +
                                               ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
        ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout",
                                     portal_identity_.key.string(), "-out", request.string(), "-subj",
                                     "/CN=" + portal_host}));
        ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/openssl", "x509", "-req", "-sha256", "-days", "2", "-in", request.string(),
                                     "-CA", ca_.ca_file().string(), "-CAkey", (folder / "ca.key").string(),
                                     "-set_serial", "4242", "-extfile", extensions.string(), "-out",
                                     portal_identity_.certificate.string()}));
    }

    // The user's certificate database that Chromium reads, holding the test CA.
    void trust_in_browser()
    {
        const std::string database = "sql:" + (home_ / ".pki" / "nssdb").string();
        ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/certutil", "-N", "-d", database, "--empty-password"}));
        ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/certutil", "-A", "-d", database, "-n", "velmod test CA", "-t", "C,,", "-i",
                                     ca_.ca_file().string()}));
    }

    // velmod with the test CA's localhost certificate, the web UI, an openvpn
    // that connects and stays until it is ended, and a ROUTE that records.
    void install_velmod()
    {
        fs::copy_file(ORVI_VELMOD, install_ / "velmod");
        make_executable(install_ / "velmod");
        fs::copy_file(ca_.server().certificate, install_ / "ssl_cert.pem");
        fs::copy_file(ca_.server().key, install_ / "ssl_key.pem");
        copy_folder(fs::path(ORVI_LAUNCHER_DIR) / "webui", install_ / "webui");
        record_ = scratch_ / "record";
        fs::create_directories(record_);
        const std::string record = record_.string();
        write_script(install_ / "OpenVPN" / "openvpn",
                     "echo \"$*\" >> '" + record +
                         "/openvpn.args'\n"
                         "echo '2026-12-14 10:00:00 OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] built on Jan  1 "
                         "2026'\n"
                         "sleep 0.2\n"
                         "echo '2026-12-14 10:00:01 Initialization Sequence Completed'\n"
                         "exec sleep 60\n");
        write_script(install_ / "ROUTE", "echo \"$*\" >> '" + record + "/routes'\necho ' OK!'\n");
    }

    std::string log() const
    {
        std::string text;
        const fs::path folder = program_data_.data_directory() / "Logs";
        boost::system::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
            text += orvi::test::read_file(it->path());
        }
        return text;
    }

    // The log once it holds part (velmod writes debug and info lines in
    // batches), or as it is after a bounded wait.
    std::string log_with(const std::string& part) const
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        auto text = log();
        while (!contains(text, part) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
            text = log();
        }
        return text;
    }

    orvi::test::test_ca ca_;
    orvi::test::certificate_files portal_identity_;
    fs::path scratch_;
    fs::path install_;
    fs::path home_;
    fs::path record_;
    std::optional<fake_cloud_api> cloud_;
    std::optional<orvi::test::https_test_server> portal_;
    std::optional<orvi::test::background_program> velmod_;
};

TEST_F(browser_suite, portal_foreign_page_and_web_ui)
{
    if (!fs::exists(suite_folder / "node_modules" / "playwright-core")) {
        GTEST_SKIP() << "playwright-core is not installed: npm ci in " << suite_folder << " (scripts/test.sh does it)";
    }
    program_options node;
    node.arguments = {"/usr/bin/node", (suite_folder / "suite.mjs").string()};
    node.working_directory = suite_folder;
    node.limit = 90s;
    node.environment = {
        {"HOME", home_.string()},
        {"SUITE_PORTAL_ORIGIN", "https://" + portal_host},
        {"SUITE_FOREIGN_ORIGIN", "https://" + foreign_host},
        {"SUITE_CA_FILE", ca_.ca_file().string()},
        {"SUITE_RESOLVER_RULES", "MAP " + portal_host + " 127.0.0.1, MAP " + foreign_host + " 127.0.0.1"},
        {"SUITE_PUBLIC_ADDRESS", "127.0.0.1:443"},
        {"SUITE_TOKEN", token},
        {"SUITE_SECTOR", sector},
        {"SUITE_AGENT", fake_cloud_api::agent_id},
        {"SUITE_COMPANY", fake_cloud_api::company_id},
    };
    const auto result = orvi::test::run_program(node, true);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::cout << result.out;

    // The connection went to the cloud API for the portal's agent.
    bool agent_asked = false;
    for (const auto& request : cloud_->requests()) {
        agent_asked = agent_asked || contains(request.target, fake_cloud_api::agent_id);
    }
    EXPECT_TRUE(agent_asked);
    // velmod ran the openvpn beside it on the profile it wrote and added the routes.
    EXPECT_TRUE(contains(orvi::test::read_file(record_ / "openvpn.args"), "--config")) << record_;
    EXPECT_FALSE(orvi::test::read_file(record_ / "routes").empty()) << record_;

    const std::string text = log_with("\"POST /connect ");
    // The browser asked before it posted; the token never reaches the log.
    EXPECT_TRUE(contains(text, "\"OPTIONS /connect ")) << text;
    EXPECT_TRUE(contains(text, "\"POST /connect ")) << text;
    EXPECT_FALSE(contains(text, token)) << text;
}

// firefox-esr, headless, loads a page and ends once it has loaded. The web
// UI's own files are asked for only when the browser shows the page: framed
// by a foreign page (https://127.0.0.1, another origin) it asks for the page
// and for nothing the page loads.
struct firefox_case {
    const char* name;
    std::string address;
    bool shown;
};

void PrintTo(const firefox_case& c, std::ostream* out)
{
    *out << c.name;
}

class firefox_frames : public browser_suite, public ::testing::WithParamInterface<firefox_case> {};

TEST_P(firefox_frames, show_the_web_ui_only_outside_a_foreign_frame)
{
    const auto& c = GetParam();
    const fs::path firefox = "/usr/bin/firefox-esr";
    ASSERT_TRUE(fs::exists(firefox)) << "firefox-esr is not installed (scripts/packages.sh test)";
    const fs::path profile = scratch_ / "firefox";
    fs::create_directories(profile);
    const std::string database = "sql:" + profile.string();
    ASSERT_NO_FATAL_FAILURE(run({"/usr/bin/certutil", "-N", "-d", database, "--empty-password"}));
    ASSERT_NO_FATAL_FAILURE(
        run({"/usr/bin/certutil", "-A", "-d", database, "-n", "velmod test CA", "-t", "C,,", "-i", ca_.ca_file().string()}));

    program_options options;
    options.arguments = {firefox.string(), "--headless", "--no-remote", "--profile", profile.string(),
                         "--screenshot", (scratch_ / "page.png").string(), c.address};
    options.environment = {{"HOME", home_.string()}, {"DISPLAY", std::nullopt}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
    options.limit = 90s;
    const auto result = orvi::test::run_program(options, true);
    EXPECT_EQ(result.exit_code, 0) << result.out;

    const std::string text = log_with(c.shown ? "\"GET /webui/js/app.js " : "\"GET / HTTP/1.1\"");
    EXPECT_TRUE(contains(text, "\"GET / HTTP/1.1\"")) << "firefox never asked for the page:\n" << text;
    EXPECT_EQ(contains(text, "\"GET /webui/js/app.js HTTP/1.1\""), c.shown) << text;
}

INSTANTIATE_TEST_SUITE_P(cases, firefox_frames,
                         ::testing::Values(firefox_case{"opened_itself", "https://localhost:9250/", true},
                                           firefox_case{"framed_by_a_foreign_page", "https://127.0.0.1/frame.html",
                                                        false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
