// Runs the real velmod in a private network with its own ProgramData.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/network_namespace.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/tls_probe.hpp"
#include "tests/support/ws_client.hpp"

namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr unsigned short port = 9250;

// A child process with standard output and standard error in files.
class process {
public:
    process(const std::vector<std::string>& arguments, const fs::path& out, const fs::path& err)
    {
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null_fd = ::open("/dev/null", O_RDONLY);
            ::dup2(null_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    ~process()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) { ::kill(pid_, number); }

    // The exit code, or 128 + the signal that ended it; nothing when it
    // still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else if (std::chrono::steady_clock::now() >= end) {
                break;
            } else {
                std::this_thread::sleep_for(20ms);
            }
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Plain TCP connections to the server, which wait in their TLS handshake
// while they are held.
std::vector<boost::asio::ip::tcp::socket> hold_connections(boost::asio::io_context& context, int number)
{
    std::vector<boost::asio::ip::tcp::socket> held;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < number; ++i) {
        held.emplace_back(context);
        held.back().connect(server);
    }
    return held;
}

// velmod copied into a folder of its own with a certificate and key beside
// it, started with a fresh ProgramData inside a private network.
class velmod_run : public orvi::test::program_data_test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        install_ = fs::temp_directory_path() / fs::unique_path("velmod-install-%%%%-%%%%");
        fs::create_directories(install_);
        fs::copy_file(ORVI_VELMOD, install_ / "velmod");
        fs::permissions(install_ / "velmod", fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                                                 fs::others_exe);
        fs::copy_file(ca_.server().certificate, install_ / "ssl_cert.pem");
        fs::copy_file(ca_.server().key, install_ / "ssl_key.pem");
        orvi::test::write_file(program_data_.data_directory() / "configuration.json",
                               R"({"log":{"severity_level":"trace"}})");
    }

    void TearDown() override
    {
        velmod_.reset();
        boost::system::error_code ignored;
        fs::remove_all(install_, ignored);
    }

    void start(std::vector<std::string> prefix = {})
    {
        prefix.push_back((install_ / "velmod").string());
        velmod_.emplace(prefix, out_file(), err_file());
        ASSERT_TRUE(velmod_->started());
    }

    fs::path out_file() const { return program_data_.path() / "velmod.out"; }
    fs::path err_file() const { return program_data_.path() / "velmod.err"; }
    std::string output() const { return orvi::test::read_file(out_file()) + orvi::test::read_file(err_file()); }
    std::string events() const { return orvi::test::read_file(err_file()); }

    bool wait_for_output(const std::string& part, std::chrono::milliseconds limit = 15s) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!contains(output(), part)) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The one log file of the run.
    std::string log_file() const
    {
        const fs::path folder = program_data_.data_directory() / "Logs";
        const std::regex name(R"(VPN_Client_\d{4}-\d{2}-\d{2}\.\d+\.log)");
        std::vector<fs::path> found;
        boost::system::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
            found.push_back(it->path());
            EXPECT_TRUE(std::regex_match(it->path().filename().string(), name)) << it->path();
        }
        EXPECT_EQ(found.size(), 1u) << folder;
        return found.empty() ? std::string() : orvi::test::read_file(found.front());
    }

    orvi::test::test_ca ca_;
    fs::path install_;
    std::optional<process> velmod_;
};

struct stop_case {
    int signal_number;
    const char* line;
};

void PrintTo(const stop_case& c, std::ostream* os)
{
    *os << c.line;
}

class velmod_stop : public velmod_run, public ::testing::WithParamInterface<stop_case> {
};

TEST_P(velmod_stop, listens_with_tls_and_stops_cleanly)
{
    start();
    EXPECT_EQ(orvi::test::wait_for_peer_certificate(port, 20s),
              orvi::test::certificate_of_file(install_ / "ssl_cert.pem"));

    velmod_->signal(GetParam().signal_number);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
    EXPECT_FALSE(orvi::test::port_accepts(port));

    // The configuration is read while the daemon is built, before it starts.
    const std::string out = output();
    const std::string reading = "[configuration] reading configuration file '" +
                                (program_data_.data_directory() / "configuration.json").string() + "'...";
    EXPECT_TRUE(contains(out, reading)) << out;
    EXPECT_LT(out.find(reading), out.find("[daemon] [velmod] starting...")) << out;
    EXPECT_TRUE(contains(out, "[daemon] [velmod] starting...")) << out;
    EXPECT_TRUE(contains(out, "[daemon] [velmod] VPN Client version: " ORVI_VERSION)) << out;
    EXPECT_TRUE(contains(out, GetParam().line)) << out;
    EXPECT_TRUE(contains(out, "[daemon] [velmod] stopped")) << out;

    const std::string events = this->events();
    const auto started = events.find("VELMO_SERVICE_NAME: VELMO_SERVICE_NAME started.");
    const auto stopped = events.find("VELMO_SERVICE_NAME: VELMO_SERVICE_NAME stopped.");
    ASSERT_NE(started, std::string::npos) << events;
    ASSERT_NE(stopped, std::string::npos) << events;
    EXPECT_LT(started, stopped);

    // The log file has what follows the logging set-up, at the configured level.
    const std::string log = log_file();
    EXPECT_FALSE(contains(log, "[daemon] [velmod] starting...")) << log;
    EXPECT_FALSE(contains(log, reading)) << log;
    EXPECT_FALSE(contains(log, "VPN Client version")) << log;
    EXPECT_TRUE(contains(log, "[server_https] loading certificate from '" + (install_ / "ssl_cert.pem").string() +
                                  "'..."))
        << log;
    EXPECT_TRUE(contains(log, "[server_https_listener] listening for connections on 127.0.0.1:9250...")) << log;
    EXPECT_TRUE(contains(log, GetParam().line)) << log;
    EXPECT_TRUE(contains(log, "[server_https] stopped")) << log;
    EXPECT_TRUE(contains(log, "[daemon] [velmod] stopped")) << log;
    EXPECT_LT(log.find(GetParam().line), log.find("[daemon] [velmod] stopped"));
}

INSTANTIATE_TEST_SUITE_P(table, velmod_stop,
                         ::testing::Values(stop_case{SIGTERM, "[daemon] [velmod] received SIGTERM. Stopping..."},
                                           stop_case{SIGINT, "[daemon] [velmod] received SIGINT. Stopping..."}));

TEST_F(velmod_run, without_root_the_daemon_ends_and_the_service_still_stops)
{
    // The unprivileged user must reach the files of the run.
    for (const fs::path& folder :
         {program_data_.path(), program_data_.path() / "ORVI", program_data_.data_directory()}) {
        fs::permissions(folder, fs::all_all);
    }
    start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(wait_for_output("[daemon] [velmod] stopped")) << output();

    const std::string out = output();
    const std::vector<std::string> order{"[daemon] [velmod] starting...", "[daemon] [velmod] VPN Client version: ",
                                         "[daemon] [velmod] no elevated privileges", "[daemon] [velmod] exiting...",
                                         "[daemon] [velmod] stopped"};
    std::size_t at = 0;
    for (const auto& line : order) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found;
    }
    EXPECT_FALSE(orvi::test::port_accepts(port));
    EXPECT_FALSE(fs::exists(program_data_.data_directory() / "Logs"));

    // The service goes on until it is stopped.
    EXPECT_FALSE(velmod_->wait(200ms));
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
    EXPECT_TRUE(contains(events(), "VELMO_SERVICE_NAME: VELMO_SERVICE_NAME stopped.")) << events();
}

TEST_F(velmod_run, serves_the_status_over_https_and_the_websocket)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());

    // Two requests on one connection, then a WebSocket with the same document.
    const auto result = orvi::test::run_shell(
        "timeout 20 curl -sk -H 'Accept: application/json' -w '|%{http_code} %{num_connects}|\\n' "
        "https://127.0.0.1:9250/status https://127.0.0.1:9250/status");
    const std::string document = "{\"status\":\"idle\",\"activeRequest\":\"\"}\n";
    EXPECT_EQ(result.output, document + "|200 1|\n" + document + "|200 0|\n");
    orvi::test::ws_client client(port);
    ASSERT_TRUE(client.connect()) << client.error();
    EXPECT_EQ(client.read(), document);
    orvi::test::ws_client foreign(port, {"https://elsewhere.example"});
    EXPECT_FALSE(foreign.connect());
    EXPECT_EQ(foreign.status(), 403u);

    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
    EXPECT_FALSE(client.read(5s)) << "the WebSocket ends with the server";
    const std::string log = log_file();
    EXPECT_TRUE(contains(log, "[server_https_session] \"GET /status HTTP/1.1\" 'text/plain' 'application/json' 200 OK "
                              "37 \"curl/7.88.1\""))
        << log;
    EXPECT_TRUE(contains(log, "[server_wss_session] ~session")) << log;
}

// Descriptors velmod may hold: what it needs itself and a few connections.
constexpr int descriptor_limit = 96;

TEST_F(velmod_run, a_full_descriptor_table_pauses_the_accept_loop_and_it_recovers)
{
    const std::string limit = std::to_string(descriptor_limit);
    std::vector<std::string> prefix{"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit};
    // UBSan checks an object's dynamic type through a pipe: with no descriptor
    // left, it takes every object it has not checked yet for a bad one.
    if (const char* options = std::getenv("UBSAN_OPTIONS")) {
        const auto suppressions = install_ / "ubsan.supp";
        orvi::test::write_file(suppressions, "vptr:*\n");
        prefix.insert(prefix.begin(), {"/usr/bin/env", std::string("UBSAN_OPTIONS=") + options +
                                                           ":suppressions=" + suppressions.string()});
    }
    start(prefix);
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const std::string failed = "[server_https_listener] accept: [system] Too many open files";
    const std::string resumed = "[server_https_listener] accept: resumed after ";
    {
        boost::asio::io_context context;
        const auto held = hold_connections(context, descriptor_limit + 20);
        ASSERT_TRUE(wait_for_output(failed)) << output().substr(0, 4000);
    }
    // A new connection, if no queued one did yet, is the accept that ends the run of failures.
    // The sessions of the held connections may take a moment to see them closed.
    const auto result = orvi::test::run_shell("timeout 60 curl -sk -o /dev/null -w '%{http_code}' --retry 5 "
                                              "--retry-all-errors --retry-delay 1 --max-time 10 "
                                              "https://127.0.0.1:9250/status");
    EXPECT_EQ(result.output, "200");
    ASSERT_TRUE(wait_for_output(resumed)) << output().substr(0, 4000);

    // One line per run of failures, not one per try.
    const std::string out = output();
    EXPECT_LE(count(out, "[server_https_listener] accept: ["), count(out, resumed) + 1) << out.substr(0, 4000);
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(accept: resumed after [1-9]\d* failed attempts)"))) << out;
}

TEST_F(velmod_run, raises_its_soft_descriptor_limit_to_the_hard_one)
{
    start({"/usr/bin/prlimit", "--nofile=" + std::to_string(descriptor_limit) + ":4096"});
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const std::string limits = orvi::test::read_file("/proc/" + std::to_string(velmod_->pid()) + "/limits");
    EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files +4096 +4096 )"))) << limits;
    EXPECT_TRUE(contains(output(), "[server_https] descriptor limit: 4096")) << output();

    // More connections than the old limit allowed, and still one more served.
    boost::asio::io_context context;
    const auto held = hold_connections(context, 2 * descriptor_limit);
    const auto result = orvi::test::run_shell("timeout 20 curl -sk -o /dev/null -w '%{http_code}' "
                                              "https://127.0.0.1:9250/status");
    EXPECT_EQ(result.output, "200");
    EXPECT_FALSE(contains(output(), "[server_https_listener] accept: [")) << output().substr(0, 4000);
}

} // namespace
