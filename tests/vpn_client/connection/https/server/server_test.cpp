#include "vpn_client/connection/https/server/server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/connection/https/server/timeouts.hpp"
#include "shared/platform/environment.hpp"
#include "tests/support/controller_access.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_probe.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/connection/http/rest/endpoint/body_limit.hpp"

namespace {

namespace fs = boost::filesystem;
using velmo::configuration::configuration;
using velmo::connection::https::server::server;
using boost::log::trivial::debug;
using boost::log::trivial::error;

// A fixed port can be used because every test runs in its own network namespace, where nothing
// else listens.
constexpr unsigned short port = 9250;
// Upper bound on every wait; a wait ends as soon as its condition holds.
constexpr auto patience = std::chrono::seconds(10);
namespace http = boost::beast::http;
using clock_type = std::chrono::steady_clock;

// Status code of one answer and the wall time from connect to the end of the answer.
struct timed_answer {
    unsigned status = 0;
    clock_type::duration elapsed{};
};

// One request on a fresh TLS connection, timed from connect to the whole answer.
timed_answer fresh_request(http::verb verb, const std::string& target)
{
    // The clock starts before the connect, so time spent waiting to be accepted or in the
    // handshake counts too; the disconnect test relies on this to detect a lock-out.
    const auto started = clock_type::now();
    boost::asio::io_context context;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(context, tls);
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(boost::asio::ssl::stream_base::client);
    http::request<http::empty_body> request{verb, target, 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::accept, "application/json");
    // Asks the server to close the connection, so that each call is one request on its own
    // connection.
    request.set(http::field::connection, "close");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // result_int gives the numeric status, e.g. 200.
    return {response.result_int(), clock_type::now() - started};
}

// Two certificates with their keys, a fresh ProgramData and a private
// network in which port 9250 is ours.
class local_server : public orvi::test::program_data_test {
protected:
    // An empty string means the namespace was entered; any other value is the reason, and the test
    // stops there.
    void SetUp() override
    {
        const std::string failure = orvi::test::enter_private_network_namespace();
        ASSERT_EQ(failure, "");
    }

    // Sets the certificate first and the key second; the reload tests call this while a server is
    // running.
    static void use(const orvi::test::certificate_files& files)
    {
        configuration::instance().set(configuration::rest_ssl_certificate, files.certificate.string());
        configuration::instance().set(configuration::rest_ssl_private_key, files.key.string());
    }

    // Declared before the two references, which are initialized from it in declaration order.
    orvi::test::test_ca ca_{orvi::test::test_ca::options{false, true}};
    const orvi::test::certificate_files& first_ = ca_.server();
    const orvi::test::certificate_files& second_ = ca_.untrusted();
};

TEST_F(local_server, serves_tls_on_its_address_and_stops)
{
    use(first_);
    orvi::test::log_capture log;
    // The arguments are the address, the port and the number of worker threads, which the start
    // line below reports as 2.
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    EXPECT_FALSE(local.is_running());
    local.start();
    EXPECT_TRUE(local.is_running());
    EXPECT_EQ(orvi::test::wait_for_peer_certificate(port, patience), orvi::test::certificate_of_file(first_.certificate));
    // A second probe shows that the server goes on accepting after its first connection.
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(first_.certificate))
        << "the next connection is accepted too";

    // A client that connects and says nothing holds up no one else.
    boost::asio::io_context client;
    // Opens a plain TCP connection and never starts TLS; the probe after it must still get a
    // certificate.
    boost::asio::ip::tcp::socket silent(client);
    silent.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(first_.certificate));

    local.stop();
    EXPECT_FALSE(local.is_running());
    // After stop, nothing accepts on the port any more.
    EXPECT_FALSE(orvi::test::port_accepts(port));
    EXPECT_TRUE(log.contains(debug, "[server_https_listener] listening for connections on 127.0.0.1:9250..."));
    EXPECT_TRUE(log.contains(debug, "[server_https] started with 2 worker threads"));
    EXPECT_TRUE(log.contains(debug, "[server_https] stopped"));
}

TEST_F(local_server, reloads_certificate_and_key_when_their_settings_change)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 3);
    local.start();
    ASSERT_EQ(orvi::test::wait_for_peer_certificate(port, patience), orvi::test::certificate_of_file(first_.certificate));

    // Connections keep coming while the files change under them.
    std::atomic<bool> done{false};
    // Counts the probes that completed a handshake while the files kept changing.
    std::atomic<int> handshakes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 2; ++i) {
        // Two probing threads connect over and over until done is set.
        clients.emplace_back([&] {
            while (!done) {
                if (!orvi::test::peer_certificate(port).empty()) {
                    ++handshakes;
                }
            }
        });
    }
    // Switches between the pairs 20 times; round 19 is odd and ends on first_, so the call after
    // the loop makes second_ the last setting.
    for (int round = 0; round < 20; ++round) {
        use(round % 2 == 0 ? second_ : first_);
    }
    use(second_);
    done = true;
    for (auto& client : clients) {
        client.join();
    }
    // At least one handshake succeeded during the changes, so connections were served throughout.
    EXPECT_GT(handshakes.load(), 0);
    // Once the changes stop, the pair set last is the one served.
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(second_.certificate));
    local.stop();
}

TEST_F(local_server, relative_names_are_taken_against_the_executable_folder)
{
    const fs::path folder = orvi::platform::executable_directory();
    // unique_path replaces each % with a random hex digit, so the names do not clash with other
    // runs.
    const std::string name = fs::unique_path("server-test-%%%%%%%%").string();
    // Removes the four copies when the test ends, including an early return from a failed
    // assertion; each error is ignored because a copy may never have been made.
    struct cleanup {
        std::vector<fs::path> files;
        ~cleanup()
        {
            for (const auto& file : files) {
                boost::system::error_code ignored;
                fs::remove(file, ignored);
            }
        }
    } files{{folder / (name + "-1.pem"), folder / (name + "-1.key"), folder / (name + "-2.pem"),
             folder / (name + "-2.key")}};
    fs::copy_file(first_.certificate, files.files[0]);
    fs::copy_file(first_.key, files.files[1]);
    fs::copy_file(second_.certificate, files.files[2]);
    fs::copy_file(second_.key, files.files[3]);

    // Names without a folder, to be resolved against the executable's folder.
    configuration::instance().set(configuration::rest_ssl_certificate, name + "-1.pem");
    configuration::instance().set(configuration::rest_ssl_private_key, name + "-1.key");
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 1);
    local.start();
    EXPECT_EQ(orvi::test::wait_for_peer_certificate(port, patience), orvi::test::certificate_of_file(first_.certificate));

    // Capturing starts after the first load, so only messages from the reload are checked.
    orvi::test::log_capture log;
    configuration::instance().set(configuration::rest_ssl_certificate, name + "-2.pem");
    configuration::instance().set(configuration::rest_ssl_private_key, name + "-2.key");
    // No load failure was logged, and the probe below confirms that the second pair is served.
    EXPECT_FALSE(log.contains_text("unable to load"));
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(second_.certificate));
    local.stop();
}

TEST_F(local_server, failed_reload_keeps_serving)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 1);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());

    orvi::test::log_capture log;
    const fs::path missing = program_data_.path() / "missing.pem";
    // Changes only the certificate, to a path that does not exist; the expected line quotes the
    // path and the rule it broke.
    configuration::instance().set(configuration::rest_ssl_certificate, missing.string());
    EXPECT_TRUE(log.contains_text("[server_https] initialize SSL context: unable to load certificate '" +
                                  missing.string() + "': not a file that only administrators can change: it does "
                                  "not exist"));
    // After the failed reload, the pair that was loaded before is still served.
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(first_.certificate));
    local.stop();
}

// One way for start to fail, chosen by one of the flags, with the beginnings of the error lines
// expected in order.
struct start_failure {
    const char* name;
    bool missing_certificate;
    bool foreign_key;
    bool port_taken;
    std::vector<std::string> lines;  // beginnings of the error lines, in order
};

// Used by GoogleTest to print a parameter; only the case name is printed.
void PrintTo(const start_failure& c, std::ostream* os)
{
    *os << c.name;
}

class local_server_start : public local_server, public ::testing::WithParamInterface<start_failure> {
};

TEST_P(local_server_start, failure_is_logged_and_nothing_serves)
{
    const start_failure& c = GetParam();
    const fs::path missing = program_data_.path() / "missing.pem";
    configuration::instance().set(configuration::rest_ssl_certificate,
                                  c.missing_certificate ? missing.string() : first_.certificate.string());
    configuration::instance().set(configuration::rest_ssl_private_key,
                                  c.foreign_key ? second_.key.string() : first_.key.string());
    // A separate acceptor that holds the port when port_taken is set, so the server's bind fails.
    boost::asio::io_context other;
    boost::asio::ip::tcp::acceptor taken(other);
    if (c.port_taken) {
        taken.open(boost::asio::ip::tcp::v4());
        taken.bind({boost::asio::ip::make_address("127.0.0.1"), port});
        taken.listen();
    }

    orvi::test::log_capture log;
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    local.start();
    // A failed start still leaves the server running until stop is called.
    EXPECT_TRUE(local.is_running()) << "the I/O context stays until stop";
    // When the port is taken the other acceptor answers, so the check is made only in the other
    // cases.
    if (!c.port_taken) {
        EXPECT_FALSE(orvi::test::port_accepts(port));
    }

    std::vector<std::string> errors;
    for (const auto& record : log.records()) {
        if (record.severity == error) {
            errors.push_back(record.message);
        }
    }
    // The number of error lines must match exactly; no extra error may be logged.
    ASSERT_EQ(errors.size(), c.lines.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
        // rfind with position 0 only matches at the start, so this checks each line's prefix.
        EXPECT_EQ(errors[i].rfind(c.lines[i], 0), 0u) << errors[i];
    }
    // The "started with N worker threads" line is not logged when start fails.
    EXPECT_FALSE(log.contains_text("worker threads"));
    local.stop();
    EXPECT_FALSE(local.is_running());
}

// Each test is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    table, local_server_start,
    ::testing::Values(
        start_failure{"missing_certificate",
                      true,
                      false,
                      false,
                      {"[server_https] initialize SSL context: unable to load certificate '",
                       "[server_https] start: unable to initialize SSL context"}},
        start_failure{"foreign_key",
                      false,
                      true,
                      false,
                      {"[server_https] initialize SSL context: unable to load private key '",
                       "[server_https] start: unable to initialize SSL context"}},
        start_failure{"port_taken",
                      false,
                      false,
                      true,
                      {"[server_https_listener] acceptor::bind: [system] ",
                       "[server_https] start: listener is not listening"}}),
    [](const ::testing::TestParamInfo<start_failure>& info) { return std::string(info.param.name); });

// A certificate that cannot be loaded at start leaves nothing served, a line
// for every try, and the server serving once the file is there.
TEST_F(local_server, certificate_is_tried_again_until_it_loads)
{
    // current() returns a reference to the timeouts the server reads; the old retry interval is
    // saved and put back at the end.
    auto& limits = orvi::connection::https::server::timeouts::current();
    const auto saved = limits.tls_retry;
    // A retry every second makes two failed tries fit well inside the patience of 10 s.
    limits.tls_retry = std::chrono::seconds(1);
    const fs::path late = program_data_.path() / "late.pem";
    configuration::instance().set(configuration::rest_ssl_certificate, late.string());
    configuration::instance().set(configuration::rest_ssl_private_key, first_.key.string());
    orvi::test::log_capture log;
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    local.start();
    EXPECT_FALSE(orvi::test::port_accepts(port));
    EXPECT_TRUE(log.contains(error, "[server_https] start: unable to initialize SSL context; not serving, trying "
                                    "again every 1 s"));
    const std::string failed = "[server_https] initialize SSL context: unable to load certificate '" + late.string();
    // Counts the error records that begin with the load failure for this path, one for each try.
    const auto failures = [&] {
        int n = 0;
        for (const auto& record : log.records()) {
            n += record.severity == error && record.message.rfind(failed, 0) == 0;
        }
        return n;
    };
    const auto deadline = clock_type::now() + patience;
    // Polls every 50 ms until the second failure is logged or the deadline passes.
    while (failures() < 2 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop stops at the second line, so a count of exactly two shows that no try logged twice.
    EXPECT_EQ(failures(), 2) << "one line for each try";
    EXPECT_FALSE(orvi::test::port_accepts(port));

    // Creates the missing file without touching any setting; the next retry must load it on its
    // own.
    fs::copy_file(first_.certificate, late);
    EXPECT_EQ(orvi::test::wait_for_peer_certificate(port, patience), orvi::test::certificate_of_file(first_.certificate));
    EXPECT_TRUE(log.contains(boost::log::trivial::info, "[server_https] SSL context initialized: serving"));
    local.stop();
    limits.tls_retry = saved;
}

// A disconnect answered at its deadline (the controller is busy) holds no
// thread: on a server of one worker thread, fresh requests meanwhile are all
// answered. Only a lock-out is timed here, as a loaded machine may slow any
// answer; how long they take beside the disconnects is for a benchmark.
TEST_F(local_server, waiting_disconnects_hold_up_no_other_request)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 1);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());
    // Keeps the controller busy for the rest of the test, so disconnects are answered only at
    // their deadline.
    orvi::test::busy_controller connecting;

    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> disconnecting;
    // Three threads send disconnects back to back, each of which should take at least 500 ms, on a
    // server with one worker thread.
    for (int i = 0; i < 3; ++i) {
        disconnecting.emplace_back([&] {
            while (!done) {
                ++started;
                const auto answer = fresh_request(http::verb::post, "/disconnect");
                EXPECT_EQ(answer.status, 200u);
                EXPECT_GE(answer.elapsed, std::chrono::milliseconds(500)) << "answered at the deadline";
                ++answered;
            }
        });
    }
    // Waits until three disconnects have been started, so the status requests below overlap them.
    while (started < 3) {
        std::this_thread::yield();
    }
    clock_type::duration slowest{};
    // Fifteen status requests while the disconnects wait; only the slowest one is kept.
    for (int i = 0; i < 15; ++i) {
        const auto answer = fresh_request(http::verb::get, "/status");
        EXPECT_EQ(answer.status, 200u);
        slowest = std::max(slowest, answer.elapsed);
    }
    done = true;
    for (auto& thread : disconnecting) {
        thread.join();
    }
    EXPECT_GT(answered.load(), 0);
    // The 30 s bound is loose on purpose: only a status request that waited for the disconnects
    // would pass it.
    EXPECT_LT(slowest, std::chrono::seconds(30)) << "a status was locked out";
    local.stop();
}

// Bodies nested like those that overflowed a worker's stack in the JSON
// reader or in a copy of its tree: refused with a reason, and the server goes
// on serving.
TEST_F(local_server, deep_json_is_refused_and_the_next_request_served)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());
    // -w appends "|" and the status code after the answer body, so the reason and the code are
    // compared together.
    const std::string curl = "timeout 20 curl -sk -w '|%{http_code}' ";
    // A 32-character access token and a controller identifier in the headers of /connect.
    const std::string connect = "-H 'Api-Access-Token: " + std::string(32, 't') +
                                "' -H 'VPN-Client-Controller-Identifier: c' -H 'Content-Type: application/json' "
                                "-H 'Accept: application/json' https://127.0.0.1:9250/connect";
    const std::string patch = "-X PATCH -H 'Content-Type: application/x-www-form-urlencoded' "
                              "-H 'Accept: text/plain' https://127.0.0.1:9250/configuration";
    // Within the smaller body bound (that of /connect); longer bodies get 413.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"unclosed arrays", std::string(3000, '[')},
        {"valid text", std::string(2000, '[') + std::string(2000, ']')},
        {"unclosed arrays, longer", std::string(4096, '[')},
    };
    const auto file = program_data_.path() / "body.json";
    // Every body goes to both endpoints; each of them is more than 32 levels deep, even the
    // balanced "valid text" of 2000 levels.
    for (const auto& [name, body] : bodies) {
        orvi::test::write_file(file, body);
        for (const auto& target : {connect, patch}) {
            SCOPED_TRACE(std::string(name) + " to " + target.substr(target.rfind('/')));
            const auto refused = orvi::test::run_shell(curl + "--data-binary @" + file.string() + " " + target);
            // Refused with the nesting reason and 400, not with 413, because each body is within
            // the /connect bound.
            EXPECT_EQ(refused.output, "JSON nested deeper than 32 levels\n|400");
            // A status request after every refusal shows that the server is still serving.
            const auto status = orvi::test::run_shell(curl + "-o /dev/null https://127.0.0.1:9250/status");
            EXPECT_EQ(status.output, "|200");
        }
    }
    EXPECT_TRUE(local.is_running());
    local.stop();
}

// A body is held to what its endpoint takes: 413 one byte past the bound,
// before the body is read (a client that waits for the go-ahead never gets
// it; a chunked body ends at the chunk that passes), and the next request
// is served; a legitimate body up to the bound is taken.
TEST_F(local_server, bodies_past_their_endpoint_bound_get_413)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());
    const std::string curl = "timeout 20 curl -sk -o /dev/null -w '%{http_code}' ";
    const std::string connect = "-H 'Api-Access-Token: " + std::string(32, 't') +
                                "' -H 'VPN-Client-Controller-Identifier: c' -H 'Content-Type: application/json' "
                                "-H 'Accept: application/json' https://127.0.0.1:9250/connect";
    const std::string patch = "-X PATCH -H 'Content-Type: application/x-www-form-urlencoded' "
                              "-H 'Accept: text/plain' https://127.0.0.1:9250/configuration";
    // A configuration document of size bytes: settings with long proxy
    // credentials (new each time, so that the document changes something).
    const auto settings = [](std::size_t size, char fill) {
        const std::string head = R"({"log":{"severity_level":"debug"},"connection":{"type":"tcp"},)"
                                 R"("stunnel":{"host":"127.0.0.1","port":"9255"},"proxy":{"enabled":"false",)"
                                 R"("type":"http","authentication":{"method":"basic","username":")";
        const std::string middle = R"(","password":")";
        const std::string tail = R"("},"host":"proxy.example","port":"3128"}})";
        const auto room = size - head.size() - middle.size() - tail.size();
        return head + std::string(room / 2, fill) + middle + std::string(room - room / 2, fill) + tail;
    };
    // The 2 subtracted make room for the closing quote and brace, so the body is exactly size
    // bytes.
    const auto connect_body = [](std::size_t size) {
        const std::string head = R"({"agentId":"a","companyId":")";
        return head + std::string(size - head.size() - 2, 'c') + "\"}";
    };
    using limits = velmo::connection::http::rest::endpoint::body_limits;
    struct body_case {
        const char* name;
        std::string body;
        std::string options;
        std::string target;
        const char* status;
    };
    // Each bound is tried exactly at its limit and one byte past it, including a chunked body and
    // a client that waits for 100-continue.
    const std::vector<body_case> cases = {
        {"configuration at its bound", settings(limits::configuration, 'u'), "", patch, "200"},
        {"configuration past it", settings(limits::configuration + 1, 'v'), "", patch, "413"},
        {"configuration past it, chunked", settings(limits::configuration + 1, 'w'),
         "-H 'Transfer-Encoding: chunked' ", patch, "413"},
        {"150,000 names", settings(900000, 'x'), "", patch, "413"},
        {"connect at its bound", connect_body(limits::other), "", connect, "200"},
        {"connect past it", connect_body(limits::other + 1), "", connect, "413"},
        {"connect of 2 MB, waiting for the go-ahead", connect_body(2000000), "-H 'Expect: 100-continue' ", connect,
         "413"},
    };
    const auto file = program_data_.path() / "body.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvi::test::write_file(file, c.body);
        const auto answer = orvi::test::run_shell(curl + c.options + "--data-binary @" + file.string() + " " + c.target);
        EXPECT_EQ(answer.output, c.status);
        // After every answer, including each 413, a new request must still get 200.
        const auto status = orvi::test::run_shell(curl + "https://127.0.0.1:9250/status");
        EXPECT_EQ(status.output, "200");
    }
    local.stop();
}

// With nothing connected there is nothing to wait for: the answer comes as
// soon as the request is read (timed by curl from the request sent to the
// answer's first byte, the best of three on one connection).
TEST_F(local_server, idle_disconnect_is_answered_at_once)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 1);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());
    const std::string one = "-sk -X POST -H 'Accept: application/json' -o /dev/null "
                            "-w '%{http_code} %{time_pretransfer} %{time_starttransfer}\\n' "
                            "https://127.0.0.1:9250/disconnect";
    // --next sends the three requests one after another in a single curl run, so there are three
    // timings.
    const auto result = orvi::test::run_shell("timeout 20 curl " + one + " --next " + one + " --next " + one);
    std::istringstream lines(result.output);
    double best = 1e9;
    int answers = 0;
    unsigned code = 0;
    double sent = 0;
    double answered = 0;
    // Each line holds the code, the time at which the request was sent and the time of the first
    // byte of the answer; the difference is the wait for the answer.
    while (lines >> code >> sent >> answered) {
        EXPECT_EQ(code, 200u);
        best = std::min(best, answered - sent);
        ++answers;
    }
    EXPECT_EQ(answers, 3) << result.output;
    // The best of the three must be under 50 ms, which leaves room for one slow run.
    EXPECT_LT(best, 0.05) << result.output;
    local.stop();
}

// While the server runs, a change to files that would not serve, or that
// someone other than the administrators could have written, is refused
// before it is stored, with the rule it broke and nothing of what the file
// holds; an administrator's files elsewhere are taken, a pair in one change.
TEST_F(local_server, a_change_to_files_that_would_not_serve_is_refused_before_it_is_stored)
{
    use(first_);
    server local(boost::asio::ip::make_address("127.0.0.1"), port, 2);
    local.start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, patience).empty());
    const auto fifo = program_data_.path() / "openssl.fifo";
    // A FIFO, which a read would block on, offered as the OpenSSL configuration.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto file = program_data_.path() / "patch.json";
    // The other certificate, reached through a link to its folder.
    const auto linked = program_data_.path() / "linked";
    // A link in ProgramData to the folder of the other certificate.
    boost::filesystem::create_directory_symlink(second_.certificate.parent_path(), linked);
    const auto through_link = linked / second_.certificate.filename();
    // OpenSSL configurations: a user's, one that includes another file, an administrator's.
    const auto users = program_data_.path() / "users.cnf";
    orvi::test::write_file(users, orvi::test::read_file(ORVI_OPENSSL_CNF));
    // Gives the copy to another user, so that administrators alone can no longer change it.
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    const auto including = program_data_.path() / "including.cnf";
    // A configuration that includes another file.
    orvi::test::write_file(including, "[ req ]\n.include /etc/shadow\n");
    const auto administrators = program_data_.path() / "elsewhere" / "openssl.cnf";
    orvi::test::write_file(administrators, orvi::test::read_file(ORVI_OPENSSL_CNF));
    struct patch_case {
        const char* name;
        std::string body;
        std::string answer;
        boost::filesystem::path served; // the certificate served afterwards
    };
    // Wraps the given members as {"rest":{"ssl":{...}}}.
    const auto ssl = [](const std::string& members) { return R"({"rest":{"ssl":{)" + members + "}}}"; };
    // One answer for every reason: none tells the asker about a file it cannot see.
    const std::string not_a_pair = "rest.ssl.certificate, rest.ssl.private_key: not an administrator's certificate "
                                   "and key that belong together (files that only administrators can change, in "
                                   "folders that only they can change)\n|400";
    const std::string not_a_configuration = "rest.ssl.configuration: not an administrator's OpenSSL configuration "
                                            "of the accepted form (a file that only administrators can change, in "
                                            "folders that only they can change)\n|400";
    // After each case, the certificate served is checked: each refused change must leave first_ in
    // place.
    const std::vector<patch_case> cases = {
        {"a key that is not the certificate's", ssl(R"("private_key":")" + second_.key.string() + R"(")"), not_a_pair,
         first_.certificate},
        {"a certificate that is not a certificate", ssl(R"("certificate":")" + second_.key.string() + R"(")"),
         not_a_pair, first_.certificate},
        {"a FIFO as OpenSSL configuration", ssl(R"("configuration":")" + fifo.string() + R"(")"),
         not_a_configuration, first_.certificate},
        {"the other certificate through a link to its folder",
         ssl(R"("certificate":")" + through_link.string() + R"(")"), not_a_pair,
         first_.certificate},
        {"an OpenSSL configuration of another user", ssl(R"("configuration":")" + users.string() + R"(")"),
         not_a_configuration, first_.certificate},
        {"an OpenSSL configuration that includes another file",
         ssl(R"("configuration":")" + including.string() + R"(")"),
         not_a_configuration, first_.certificate},
        {"an OpenSSL configuration that is not there",
         ssl(R"("configuration":")" + (program_data_.path() / "missing.cnf").string() + R"(")"), not_a_configuration,
         first_.certificate},
        {"a certificate that is not there",
         ssl(R"("certificate":")" + (program_data_.path() / "missing.pem").string() + R"(")"), not_a_pair,
         first_.certificate},
        {"an administrator's OpenSSL configuration elsewhere",
         ssl(R"("configuration":")" + administrators.string() + R"(")"), "|200", first_.certificate},
        {"the other pair, in one change",
         ssl(R"("certificate":")" + second_.certificate.string() + R"(","private_key":")" + second_.key.string() +
             R"(")"),
         "|200", second_.certificate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvi::test::write_file(file, c.body);
        const auto answer = orvi::test::run_shell(
            "timeout 20 curl -sk -X PATCH -H 'Content-Type: application/x-www-form-urlencoded' -H 'Accept: text/plain' "
            "-w '|%{http_code}' --data-binary @" + file.string() + " https://127.0.0.1:9250/configuration");
        EXPECT_EQ(answer.output, c.answer);
        EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(c.served));
    }
    // The stored settings are those of the accepted changes only: the administrator's
    // configuration and the key of the second pair.
    EXPECT_EQ(configuration::instance().get(configuration::rest_ssl_configuration), administrators.string());
    EXPECT_EQ(configuration::instance().get(configuration::rest_ssl_private_key), second_.key.string());
    EXPECT_EQ(orvi::test::peer_certificate(port), orvi::test::certificate_of_file(second_.certificate));
    local.stop();
}

TEST_F(local_server, stop_without_start_only_logs)
{
    // Creates the configuration before capturing begins, so the exact message list below covers
    // only the server.
    configuration::instance();
    orvi::test::log_capture log;
    {
        // Destroyed at the end of this block, so the destructor's line is the last one captured.
        server local(boost::asio::ip::make_address("127.0.0.1"), port, 1);
        local.stop();
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[server_https] stopping...", "[server_https] stopped",
                                                        "[server_https] ~server"}));
}

} // namespace
