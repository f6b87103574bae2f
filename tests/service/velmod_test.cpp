// Runs the real velmod in a private network with its own ProgramData.
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "shared/connection/https/server/admission.hpp"
#include "shared/logging/line_sink.hpp"
#include "shared/logging/logger.hpp"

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
    // Never kill(-1) after a failed fork: that is every process.
    void signal(int number)
    {
        if (pid_ > 0) {
            ::kill(pid_, number);
        }
    }

    // The exit code, or 128 + the signal that ended it; nothing when it
    // still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && !status_) {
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

// TLS connections to the server (peer not verified), opened at once on a
// thread of their own and held, idle, until destroyed; those the server has
// not taken yet wait in its backlog. Each one reads, to see the server close
// it.
class held_tls_connections {
public:
    explicit held_tls_connections(int number)
    {
        tls_.set_verify_mode(boost::asio::ssl::verify_none);
        const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < number; ++i) {
            streams_.push_back(std::make_unique<stream>(context_, tls_));
            auto& s = *streams_.back();
            s.next_layer().async_connect(server, [this, &s](const boost::system::error_code& error) {
                if (!error) {
                    s.async_handshake(boost::asio::ssl::stream_base::client,
                                      [this, &s](const boost::system::error_code& error) {
                                          if (error) {
                                              return;
                                          }
                                          ++completed_;
                                          s.async_read_some(boost::asio::buffer(&unread_, 1),
                                                            [this](const boost::system::error_code& error,
                                                                   std::size_t) {
                                                                if (error) {
                                                                    ++closed_;
                                                                }
                                                            });
                                      });
                }
            });
        }
        thread_ = std::thread([this] { context_.run(); });
    }

    ~held_tls_connections()
    {
        context_.stop();
        thread_.join();
    }

    int completed() const { return completed_; }
    // Closed by the server after their handshake.
    int closed() const { return closed_; }

    bool wait_for_completed(int number, std::chrono::milliseconds limit) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (completed_ < number && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        return completed_ >= number;
    }

private:
    using stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    boost::asio::io_context context_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    std::vector<std::unique_ptr<stream>> streams_;
    std::atomic<int> completed_{0};
    std::atomic<int> closed_{0};
    char unread_ = 0; // no byte ever comes
    std::thread thread_;
};

// The first flight of a TLS client: a ClientHello.
std::string client_hello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size > 0 ? size : 0));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// Connections that send a ClientHello and never go on: the server answers
// and waits for the rest of the handshake.
std::vector<boost::asio::ip::tcp::socket> unfinished_handshakes(boost::asio::io_context& context, int number)
{
    const auto hello = client_hello();
    std::vector<boost::asio::ip::tcp::socket> held;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    for (int i = 0; i < number; ++i) {
        held.emplace_back(context);
        held.back().connect(server);
        boost::asio::write(held.back(), boost::asio::buffer(hello));
    }
    return held;
}

// A figure of /proc/<pid>/status in KiB, such as VmRSS.
long status_kib(pid_t pid, const std::string& name)
{
    const auto text = orvi::test::read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch m;
    return std::regex_search(text, m, std::regex(name + R"(:\s+(\d+) kB)")) ? std::stol(m[1]) : -1;
}

std::size_t descriptors(pid_t pid)
{
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it) {
        ++n;
    }
    return n;
}

// Connections the server holds a descriptor for, its listeners aside.
std::size_t held_connections(pid_t pid)
{
    const auto sockets = orvi::test::run_shell("ss -Htnp '( sport = :" + std::to_string(port) + " )'").output;
    const auto owner = "pid=" + std::to_string(pid) + ",";
    std::size_t n = 0;
    for (auto at = sockets.find(owner); at != std::string::npos; at = sockets.find(owner, at + owner.size())) {
        ++n;
    }
    return n;
}

// The test's own soft descriptor limit raised to its hard one (or 16384):
// loads hold thousands of connections.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 16384) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The sanitizers' allocators keep freed memory back (quarantine, shadow) and
// stand in for glibc's, whose free pages velmod gives back: in their builds
// velmod's resident memory says nothing of its own, and is not checked.
constexpr const char* memory_not_checked = "velmod's resident memory is not checked in a sanitizer's build";
constexpr bool sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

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

    // Beside the program, so that a test may mount over ProgramData.
    fs::path out_file() const { return install_ / "velmod.out"; }
    fs::path err_file() const { return install_ / "velmod.err"; }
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

    // Every log file of the run, oldest first, by name.
    std::vector<fs::path> log_files() const
    {
        std::vector<fs::path> found;
        boost::system::error_code error;
        for (fs::directory_iterator it(program_data_.data_directory() / "Logs", error), end; !error && it != end; ++it) {
            found.push_back(it->path());
        }
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            const auto counter = [](const fs::path& p) { return std::stoul(p.stem().extension().string().substr(1)); };
            return counter(a) < counter(b);
        });
        return found;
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

// Without root the daemon ends at once, and so does the service: it reports
// STOPPED with the code that says why, which is the process's exit status.
TEST_F(velmod_run, without_root_the_daemon_ends_and_the_service_stops_with_its_code)
{
    // The unprivileged user must reach the files of the run.
    // ProgramData stays root's alone: velmod refuses one that others may write.
    for (const fs::path& folder : {program_data_.path() / "ORVI", program_data_.data_directory()}) {
        fs::permissions(folder, fs::all_all);
    }
    start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(2)) << output();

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
    EXPECT_TRUE(contains(events(), "VELMO_SERVICE_NAME: VELMO_SERVICE_NAME started.")) << events();
    EXPECT_FALSE(contains(events(), "VELMO_SERVICE_NAME: VELMO_SERVICE_NAME stopped.")) << "no stop was requested";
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
        // Finished handshakes: unfinished ones would wait for the few places
        // the server gives to handshakes, not fill its descriptor table.
        held_tls_connections held(descriptor_limit + 20);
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
    EXPECT_TRUE(wait_for_output("[server_https] descriptor limit: 4096")) << output();

    // More connections than the old limit allowed, and still one more served.
    held_tls_connections held(2 * descriptor_limit);
    ASSERT_TRUE(held.wait_for_completed(2 * descriptor_limit, 60s)) << held.completed();
    const auto result = orvi::test::run_shell("timeout 20 curl -sk -o /dev/null -w '%{http_code}' "
                                              "https://127.0.0.1:9250/status");
    EXPECT_EQ(result.output, "200");
    EXPECT_FALSE(contains(output(), "[server_https_listener] accept: [")) << output().substr(0, 4000);
}

// Every line of text is within the sink's bound, its end included.
void expect_bounded_lines(const std::string& text, const std::string& where)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        EXPECT_LE(end - start, orvi::logging::line_sink::line_limit) << where << ": " << text.substr(start, 200);
        start = end;
    }
}

TEST_F(velmod_run, a_long_agent_id_gives_a_log_line_within_the_bound)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    // 2,000 NEL characters, as many as the bound of a connect's body lets
    // through: each escaped as eight bytes, 16 KB in one line before.
    std::string agent;
    for (int i = 0; i < 2000; ++i) {
        agent += "\xc2\x85";
    }
    const auto body = program_data_.path() / "connect.json";
    orvi::test::write_file(body, R"({"agentId":")" + agent + R"(","companyId":"c"})");
    const auto result = orvi::test::run_shell(
        "timeout 60 curl -sk -o /dev/null -w '%{http_code}' -H 'Accept: application/json' "
        "-H 'Content-Type: application/json' -H 'Api-Access-Token: " + std::string(32, 't') + "' "
        "-H 'VPN-Client-Controller-Identifier: c' --data-binary @" + body.string() + " https://127.0.0.1:9250/connect");
    EXPECT_EQ(result.output, "200");
    const std::string line = "[controller] connecting to agent '";
    ASSERT_TRUE(wait_for_output(line, 30s)) << output().substr(0, 4000);
    const auto log = log_file();
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos);
    const auto shown = log.substr(at, log.find('\n', at) - at);
    EXPECT_LT(shown.size(), 1024u) << shown.substr(0, 400);
    EXPECT_TRUE(contains(shown, "\\xc2\\x85... <4000 bytes>' in sector '")) << shown.substr(0, 400);
    expect_bounded_lines(log, "log file");
    expect_bounded_lines(output(), "standard output");
}

TEST_F(velmod_run, a_flood_of_bad_requests_leaves_the_start_up_lines_in_the_log)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    // 10,000 requests for unknown paths on one kept-alive connection, each
    // with a User-Agent of 7,800 tabs (31 KB a line escaped, before).
    const auto config = program_data_.path() / "flood.curl";
    std::string text = "user-agent = \"a" + std::string(7800, '\t') + "b\"\n";
    for (int i = 0; i < 10000; ++i) {
        text += "url = \"https://127.0.0.1:9250/bad" + std::to_string(i) + "\"\noutput = \"/dev/null\"\n";
    }
    orvi::test::write_file(config, text);
    const auto result = orvi::test::run_shell("timeout 100 curl -sk -K " + config.string() +
                                              " -w '%{http_code}\\n' | sort | uniq -c");
    EXPECT_TRUE(std::regex_search(result.output, std::regex(R"(^ *10000 404\n$)"))) << result.output;

    const auto files = log_files();
    ASSERT_FALSE(files.empty());
    const auto first = orvi::test::read_file(files.front());
    EXPECT_TRUE(contains(first, "[server_https_listener] listening for connections on 127.0.0.1:9250...")) << first;
    std::string all;
    for (const auto& file : files) {
        all += orvi::test::read_file(file);
    }
    // Counted, not written one by one.
    EXPECT_LT(all.size(), 1048576u);
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(404 Not Found \d+ "a(\\x09){63}\.\.\. <7802 bytes>" \(\d+ similar lines not written\))")))
        << all.substr(0, 4000);
    expect_bounded_lines(all, "log files");
}

// At the bound a fresh connection takes the place of the one that has been
// idle longest: every client gets through, the server never holds more than
// its bound, and its memory comes back once they leave.
TEST_F(velmod_run, at_its_connection_bound_closes_the_longest_idle_for_a_fresh_one)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const pid_t pid = velmod_->pid();
    const auto before = descriptors(pid);
    const long idle = status_kib(pid, "VmRSS");
    constexpr int bound = orvi::connection::https::server::admission::connection_limit;
    constexpr int more = 40;
    long held_rss = 0;
    {
        held_tls_connections first(bound);
        ASSERT_TRUE(first.wait_for_completed(bound, 120s)) << first.completed();
        held_tls_connections fresh(more);
        EXPECT_TRUE(fresh.wait_for_completed(more, 60s)) << fresh.completed();
        // The oldest idle ones were closed for them, none of the fresh.
        const auto settled_by = std::chrono::steady_clock::now() + 20s;
        while ((held_connections(pid) > static_cast<std::size_t>(bound) || first.closed() < more) &&
               std::chrono::steady_clock::now() < settled_by) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_LE(held_connections(pid), static_cast<std::size_t>(bound));
        EXPECT_LE(descriptors(pid), before + bound);
        EXPECT_EQ(fresh.closed(), 0);
        EXPECT_GE(first.closed(), more);
        held_rss = status_kib(pid, "VmRSS");
    }
    // Once they have left, their descriptors go back, and at least half of
    // the memory they took within the minute (without giving back, next to
    // nothing would).
    const auto given_back = [&](long resident) { return resident - idle <= (held_rss - idle) / 2; };
    const auto end = std::chrono::steady_clock::now() + 60s;
    long after = status_kib(pid, "VmRSS");
    while ((descriptors(pid) > before || (!sanitized && !given_back(after))) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        after = status_kib(pid, "VmRSS");
    }
    EXPECT_LE(descriptors(pid), before);
    std::cout << "resident KiB: idle " << idle << ", " << held_rss << " with " << bound << " connections, " << after
              << " after\n";
    if (sanitized) {
        GTEST_SKIP() << "the rest passed; " << memory_not_checked;
    }
    EXPECT_TRUE(given_back(after));
}

// Clients that send a ClientHello and never finish: the server holds at most
// its bound of them, still answers a fresh client, and gives its memory back
// once they are gone.
// A client that leaves before its first record is whole holds nothing on:
// its connection goes at once, not at the end of the handshake's time.
TEST_F(velmod_run, a_client_gone_before_its_first_record_holds_nothing)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const pid_t pid = velmod_->pid();
    const auto quiet_by = std::chrono::steady_clock::now() + 60s;
    while (held_connections(pid) != 0 && std::chrono::steady_clock::now() < quiet_by) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(held_connections(pid), 0u);
    boost::asio::io_context context;
    for (int i = 0; i < 50; ++i) {
        boost::asio::ip::tcp::socket client(context);
        client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // The first bytes of a handshake record's header.
        boost::asio::write(client, boost::asio::buffer("\x16\x03", 2));
    }
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (held_connections(pid) != 0 && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(held_connections(pid), 0u) << "held for the handshake's time (10 s)";
}

TEST_F(velmod_run, unfinished_handshakes_hold_a_bounded_number_and_memory_comes_back)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const auto status = [] {
        return orvi::test::run_shell("timeout 60 curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:9250/status")
            .output;
    };
    ASSERT_EQ(status(), "200");
    const pid_t pid = velmod_->pid();
    // Idle: once the server has closed its side of that request's connection.
    const auto quiet_by = std::chrono::steady_clock::now() + 60s;
    while (held_connections(pid) != 0 && std::chrono::steady_clock::now() < quiet_by) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(held_connections(pid), 0u);
    const long idle = status_kib(pid, "VmRSS");
    const auto before = descriptors(pid);
    constexpr std::size_t bound = orvi::connection::https::server::admission::connection_limit;
    long peak = 0;
    std::size_t most = 0;
    {
        raise_descriptor_limit();
        boost::asio::io_context context;
        const auto held = unfinished_handshakes(context, 2000);
        // The server has taken the whole backlog, closing the oldest for
        // the newest, once the last one is in its handshake.
        const auto taken_by = std::chrono::steady_clock::now() + 60s;
        do {
            peak = std::max(peak, status_kib(pid, "VmRSS"));
            most = std::max(most, descriptors(pid));
            std::this_thread::sleep_for(100ms);
        } while (orvi::test::run_shell("ss -Htn state established '( sport = :9250 )' | awk '$2 > 0' | wc -l")
                         .output != "0\n" &&
                 std::chrono::steady_clock::now() < taken_by);
        peak = std::max(peak, status_kib(pid, "VmRSS"));
        EXPECT_EQ(status(), "200");
    }
    // Past the bound: those being closed, and one accepted per worker waiting for room.
    EXPECT_LE(most, before + bound + orvi::connection::https::server::admission::closing_limit +
                        std::thread::hardware_concurrency());
    // At least half of the memory they took comes back within the minute.
    const auto given_back = [&](long resident) { return resident - idle <= (peak - idle) / 2; };
    const auto end = std::chrono::steady_clock::now() + 60s;
    long after = status_kib(pid, "VmRSS");
    while ((descriptors(pid) > before || (!sanitized && !given_back(after))) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        after = status_kib(pid, "VmRSS");
    }
    EXPECT_LE(descriptors(pid), before);
    EXPECT_EQ(status(), "200");
    std::cout << "resident KiB: idle " << idle << ", at most " << peak << " while held, " << after << " after\n";
    if (sanitized) {
        GTEST_SKIP() << "the rest passed; " << memory_not_checked;
    }
    EXPECT_TRUE(given_back(after));
    // Each handshake held, with the heap of the worker that runs it, takes
    // well under a quarter of a MiB, however many workers there are.
    EXPECT_LE(peak - idle, static_cast<long>(bound) * 256);
}

// The largest file of the web UI (about 236 KB).
constexpr const char* largest_file = "/webui/fonts/materialdesignicons-webfont.ttf";

// What a local program holds against the server while a fresh client asks
// for the status: connections of one or two kinds, each opened again as soon
// as the server closes it.
enum class load_kind {
    tcp,                  // TCP only, nothing sent
    hello,                // a whole ClientHello, then nothing
    trickled_hello,       // a ClientHello a byte every 0.9 s
    kept_alive,           // TLS and a request every 20 s
    slow_body,            // TLS, a request header, then its body a byte a second
    websocket,            // the status WebSocket, read
    unread_websocket,     // the status WebSocket, never read
    unread_answers,       // TLS, 60 requests for the largest file of the web UI, no answer read
    steady_reader,        // TLS, 60 requests for the largest file, read at about 800 KB/s
    unread_upgrade,       // TLS, a request for the largest file and a WebSocket upgrade, nothing read
    quick_kept_alive,     // TLS and a request every 50 ms, each once its answer is read, whatever it said
    trickle_after_413,    // TLS, a request with a body over its bound (413 at once), then the body a byte every 50 ms
    record_per_request,   // as steady_reader, each request in a TLS record of its own
};

// What runs beside a load while the fresh clients ask.
enum class beside_load {
    nothing,
    slow_reader,       // a client takes the largest file at about 40 KB/s through a 4 KiB receive buffer
                       // (the benchmark names others, for any row: see slow_readers)
    pipelining_client, // clients send five requests at once, each in a TLS record of its own
};

struct load_part {
    int connections;
    load_kind kind;
};

struct load_case {
    const char* name;
    std::vector<load_part> parts;
    beside_load beside = beside_load::nothing;
};

void PrintTo(const load_case& c, std::ostream* os)
{
    *os << c.name;
}

// The connections of a load on threads of their own, each opened again as
// soon as the server closes it, until destroyed. A connection that reads
// sees the close; one that does not read is looked at every 100 ms.
class held_load {
public:
    held_load(const load_case& c)
        : hello_(client_hello())
    {
        tls_.set_verify_mode(boost::asio::ssl::verify_none);
        for (auto& context : contexts_) {
            context = std::make_unique<boost::asio::io_context>(1);
        }
        std::size_t next = 0;
        for (const auto& part : c.parts) {
            for (int i = 0; i < part.connections; ++i) {
                open(*contexts_[next++ % contexts_.size()], part.kind);
            }
        }
        for (std::size_t i = 0; i < contexts_.size(); ++i) {
            threads_[i] = std::thread([this, i] { contexts_[i]->run(); });
        }
    }

    ~held_load()
    {
        for (auto& context : contexts_) {
            context->stop();
        }
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    // The most connections at once so far whose TCP handshake was done,
    // taken by the server or in its backlog.
    int most_connected() const { return most_connected_; }

private:
    using stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    struct connection {
        connection(boost::asio::io_context& context, boost::asio::ssl::context& tls, load_kind kind)
            : context(context)
            , tls(context, tls)
            , timer(context)
            , kind(kind)
        {
        }
        boost::asio::io_context& context;
        stream tls;
        boost::asio::steady_timer timer;
        const load_kind kind;
        char buffer[4096];
        boost::beast::flat_buffer answer_buffer;
        boost::beast::http::response<boost::beast::http::string_body> answer;
        bool connected = false;
        bool renewed = false;
    };

    void open(boost::asio::io_context& context, load_kind kind)
    {
        auto c = std::make_shared<connection>(context, tls_, kind);
        const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
        c->tls.next_layer().async_connect(server, [this, c](const boost::system::error_code& error) {
            if (error) {
                return again(c);
            }
            c->connected = true;
            const int now = ++connected_;
            for (int most = most_connected_; now > most && !most_connected_.compare_exchange_weak(most, now);) {
            }
            switch (c->kind) {
            case load_kind::tcp:
                return drain(c);
            case load_kind::hello:
                return boost::asio::async_write(c->tls.next_layer(), boost::asio::buffer(hello_),
                                                [this, c](const boost::system::error_code& error, std::size_t) {
                                                    error ? again(c) : drain(c);
                                                });
            case load_kind::trickled_hello:
                drain(c);
                return trickle_hello(c, 0);
            default:
                c->tls.async_handshake(boost::asio::ssl::stream_base::client,
                                       [this, c](const boost::system::error_code& error) {
                                           error ? again(c) : on_handshake(c);
                                       });
            }
        });
    }

    void on_handshake(const std::shared_ptr<connection>& c)
    {
        switch (c->kind) {
        case load_kind::kept_alive:
            return ask(c);
        case load_kind::slow_body:
            return send_slowly(c, 2000, 1s);
        case load_kind::websocket:
            return send(c, upgrade_request, [this, c] { read_tls(c); });
        case load_kind::unread_websocket:
            return send(c, upgrade_request, [this, c] { watch(c); });
        case load_kind::steady_reader:
            return send(c, font_requests(), [this, c] { read_steadily(c); });
        case load_kind::unread_upgrade:
            return send(c, font_and_upgrade(), [this, c] { watch(c); });
        case load_kind::quick_kept_alive:
            return ask_often(c);
        case load_kind::trickle_after_413:
            // Over what the endpoint takes: 413 at once.
            return send_slowly(c, 1000000, 50ms);
        case load_kind::record_per_request:
            return send_one_by_one(c, 0);
        default:
            return send(c, font_requests(), [this, c] { watch(c); });
        }
    }

    // The server closed a connection: one other takes its place, however
    // many of its operations see the close.
    void again(const std::shared_ptr<connection>& c)
    {
        if (std::exchange(c->renewed, true)) {
            return;
        }
        if (c->connected) {
            --connected_;
        }
        c->timer.cancel();
        boost::system::error_code ignored;
        c->tls.next_layer().close(ignored);
        boost::asio::post(c->context, [this, c] { open(c->context, c->kind); });
    }

    // Reads what the server sends in TCP until it closes.
    void drain(const std::shared_ptr<connection>& c)
    {
        c->tls.next_layer().async_read_some(boost::asio::buffer(c->buffer),
                                            [this, c](const boost::system::error_code& error, std::size_t) {
                                                error ? again(c) : drain(c);
                                            });
    }

    // Reads TLS until the server closes.
    void read_tls(const std::shared_ptr<connection>& c)
    {
        c->tls.async_read_some(boost::asio::buffer(c->buffer),
                               [this, c](const boost::system::error_code& error, std::size_t) {
                                   error ? again(c) : read_tls(c);
                               });
    }

    // 4 KiB every 5 ms until the server closes.
    void read_steadily(const std::shared_ptr<connection>& c)
    {
        c->tls.async_read_some(boost::asio::buffer(c->buffer),
                               [this, c](const boost::system::error_code& error, std::size_t) {
                                   error ? again(c) : after(c, 5ms, [this, c] { read_steadily(c); });
                               });
    }

    // Reads nothing: the connection's TCP state shows the server's close.
    void watch(const std::shared_ptr<connection>& c)
    {
        tcp_info info{};
        socklen_t size = sizeof(info);
        if (::getsockopt(c->tls.next_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            info.tcpi_state != TCP_ESTABLISHED) {
            return again(c);
        }
        c->timer.expires_after(100ms);
        c->timer.async_wait([this, c](const boost::system::error_code& error) {
            if (!error) {
                watch(c);
            }
        });
    }

    template <typename Next>
    void send(const std::shared_ptr<connection>& c, const std::string& text, Next next)
    {
        boost::asio::async_write(c->tls, boost::asio::buffer(text),
                                 [this, c, next](const boost::system::error_code& error, std::size_t) {
                                     error ? again(c) : next();
                                 });
    }

    void ask(const std::shared_ptr<connection>& c)
    {
        static const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
        send(c, request, [this, c] { read_answer(c); });
    }

    // Reads TLS until the server closes; asks again every 20 s meanwhile.
    void read_answer(const std::shared_ptr<connection>& c)
    {
        c->timer.expires_after(20s);
        c->timer.async_wait([this, c](const boost::system::error_code& error) {
            if (!error) {
                ask(c);
            }
        });
        c->tls.async_read_some(boost::asio::buffer(c->buffer),
                               [this, c](const boost::system::error_code& error, std::size_t) {
                                   if (error) {
                                       return again(c);
                                   }
                                   c->tls.async_read_some(boost::asio::buffer(c->buffer),
                                                          [this, c](const boost::system::error_code& error,
                                                                    std::size_t) {
                                                              if (error) {
                                                                  return again(c);
                                                              }
                                                              c->timer.cancel();
                                                              read_answer(c);
                                                          });
                               });
    }

    // Asks for the status and reads the whole answer, then asks again 50 ms
    // later, whatever the answer said, until the server closes.
    void ask_often(const std::shared_ptr<connection>& c)
    {
        static const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
        send(c, request, [this, c] {
            c->answer = {};
            boost::beast::http::async_read(
                c->tls, c->answer_buffer, c->answer, [this, c](const boost::system::error_code& error, std::size_t) {
                    error ? again(c) : after(c, 50ms, [this, c] { ask_often(c); });
                });
        });
    }

    // 60 requests for the largest file, each written on its own (a TLS
    // record of its own), then read steadily.
    void send_one_by_one(const std::shared_ptr<connection>& c, int sent)
    {
        static const std::string request = std::string("GET ") + largest_file + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (sent == 60) {
            return read_steadily(c);
        }
        send(c, request, [this, c, sent] { send_one_by_one(c, sent + 1); });
    }

    // The header of a PATCH whose body is length bytes long, then its body a
    // byte per pause. A read sees the server's answer, if any, and its close.
    void send_slowly(const std::shared_ptr<connection>& c, std::size_t length, std::chrono::milliseconds pause,
                     int sent = 0)
    {
        const auto header = std::make_shared<std::string>(
            "PATCH /configuration HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: " + std::to_string(length) + "\r\n\r\n");
        const auto bytes = sent == 0 ? boost::asio::buffer(*header) : boost::asio::buffer(" ", 1);
        write_and_pause(c, c->tls, bytes, pause,
                        [this, c, length, pause, sent, header] { send_slowly(c, length, pause, sent + 1); });
        if (sent == 0) {
            read_tls(c);
        }
    }

    // The ClientHello a byte at a time, 0.9 s apart.
    void trickle_hello(const std::shared_ptr<connection>& c, std::size_t sent)
    {
        if (sent < hello_.size()) {
            write_and_pause(c, c->tls.next_layer(), boost::asio::buffer(&hello_[sent], 1), 900ms,
                            [this, c, sent] { trickle_hello(c, sent + 1); });
        }
    }

    // Writes the bytes, then goes on after the pause; a failed write opens the
    // connection again.
    template <typename Stream, typename Next>
    void write_and_pause(const std::shared_ptr<connection>& c, Stream& stream, boost::asio::const_buffer bytes,
                         std::chrono::milliseconds pause, Next next)
    {
        boost::asio::async_write(stream, bytes,
                                 [this, c, pause, next](const boost::system::error_code& error, std::size_t) {
                                     error ? again(c) : after(c, pause, next);
                                 });
    }

    // Goes on after the pause, unless the connection was opened again
    // meanwhile.
    template <typename Next>
    static void after(const std::shared_ptr<connection>& c, std::chrono::milliseconds pause, Next next)
    {
        c->timer.expires_after(pause);
        c->timer.async_wait([next](const boost::system::error_code& error) {
            if (!error) {
                next();
            }
        });
    }

    static const std::string& font_requests()
    {
        static const std::string requests = [] {
            std::string text;
            for (int i = 0; i < 60; ++i) {
                text += std::string("GET ") + largest_file + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
            }
            return text;
        }();
        return requests;
    }

    static const std::string& font_and_upgrade()
    {
        static const std::string requests =
            std::string("GET ") + largest_file + " HTTP/1.1\r\nHost: localhost\r\n\r\n" + upgrade_request;
        return requests;
    }

    static inline const std::string upgrade_request =
        "GET /status HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    const std::string hello_;
    boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
    // A few threads: one alone cannot open connections again as fast as
    // the server closes them.
    std::array<std::unique_ptr<boost::asio::io_context>, 4> contexts_;
    std::array<std::thread, 4> threads_;
    std::atomic<int> connected_{0};
    std::atomic<int> most_connected_{0};
};

class velmod_load : public velmod_run, public ::testing::WithParamInterface<load_case> {
};

// How a slow reader reads: bytes a second, through a receive buffer of this
// size.
struct reader_pace {
    std::size_t rate;
    int buffer;
};

// What a slow reader took, and the longest it went between two reads of its
// own accord (a read that waits for the server's bytes is not its pause).
struct slow_read {
    reader_pace pace;
    std::size_t taken = 0;
    std::chrono::steady_clock::duration longest_gap{};
};

// The slow readers beside a row: one at about 40 KB/s through 4 KiB where
// the row names one; for any row, those that ORVI_SLOW_READERS names (for
// the benchmark: "<KB/s>/<KiB>,...", such as "10/4,40/16").
std::vector<reader_pace> slow_readers(const load_case& c)
{
    std::vector<reader_pace> readers;
    if (const char* named = std::getenv("ORVI_SLOW_READERS")) {
        const std::string text(named);
        const std::regex pace(R"((\d+)/(\d+))");
        for (std::sregex_iterator it(text.begin(), text.end(), pace), end; it != end; ++it) {
            readers.push_back({std::stoul((*it)[1]) * 1000, std::stoi((*it)[2]) * 1024});
        }
    } else if (c.beside == beside_load::slow_reader) {
        readers.push_back({40000, 4096});
    }
    return readers;
}

// The bytes of an answer to a request for the largest file taken at the
// reader's pace, until the server closes or the minute is out. A connection
// cut before its answer began asks again, at most twice, as the fresh
// clients do.
slow_read read_slowly(reader_pace pace)
{
    slow_read result{pace};
    for (int attempt = 0; attempt < 3 && result.taken == 0; ++attempt) {
        boost::asio::io_context context;
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        tls.set_verify_mode(boost::asio::ssl::verify_none);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(context, tls);
        boost::system::error_code error;
        auto& socket = stream.next_layer();
        socket.open(boost::asio::ip::tcp::v4(), error);
        socket.set_option(boost::asio::socket_base::receive_buffer_size(pace.buffer), error);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
        stream.handshake(boost::asio::ssl::stream_base::client, error);
        const std::string request = std::string("GET ") + largest_file + " HTTP/1.1\r\nHost: localhost\r\n" +
                                    "Connection: close\r\n\r\n";
        if (!error) {
            boost::asio::write(stream, boost::asio::buffer(request), error);
        }
        char buffer[4096];
        auto last = std::chrono::steady_clock::now();
        const auto end = last + 60s;
        while (!error && last < end) {
            const auto bytes = stream.read_some(boost::asio::buffer(buffer), error);
            result.taken += bytes;
            const auto read = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::microseconds(bytes * 1000000 / pace.rate));
            last = std::chrono::steady_clock::now();
            result.longest_gap = std::max(result.longest_gap, last - read);
        }
    }
    return result;
}

// Five requests for the status sent at once on a fresh connection, each in
// a TLS record of its own: "close" when the first answer says the connection
// closes after it, "keep-alive" when it does not, "none" without an answer
// (asked three times, as the fresh clients are).
std::string first_of_pipelined_records()
{
    static const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
        boost::asio::io_context context;
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        tls.set_verify_mode(boost::asio::ssl::verify_none);
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(context, tls);
        boost::beast::flat_buffer buffer;
        boost::beast::http::response<boost::beast::http::string_body> answer;
        std::string result;
        int sent = 0;
        std::function<void()> send_next = [&] {
            if (sent++ < 5) {
                return boost::asio::async_write(stream, boost::asio::buffer(request),
                                                [&](const boost::system::error_code& error, std::size_t) {
                                                    if (!error) {
                                                        send_next();
                                                    }
                                                });
            }
            boost::beast::http::async_read(
                stream, buffer, answer, [&](const boost::system::error_code& error, std::size_t) {
                    if (!error && answer.result() == boost::beast::http::status::ok) {
                        result = answer.keep_alive() ? "keep-alive\n" : "close\n";
                    }
                });
        };
        stream.next_layer().async_connect(
            {boost::asio::ip::make_address("127.0.0.1"), port}, [&](const boost::system::error_code& error) {
                if (!error) {
                    stream.async_handshake(boost::asio::ssl::stream_base::client,
                                           [&](const boost::system::error_code& error) {
                                               if (!error) {
                                                   send_next();
                                               }
                                           });
                }
            });
        context.run_for(20s);
        if (!result.empty()) {
            return result;
        }
    }
    return "none\n";
}

// While a local program holds the server at its bound in one of the ways it
// can, a fresh client's request is still answered at once, and the server's
// memory stays bounded.
TEST_P(velmod_load, leaves_room_for_a_fresh_client)
{
    // The web UI beside velmod, for the loads that ask for its files.
    fs::create_directory_symlink(fs::path(ORVI_VELMOD).parent_path() / "webui", install_ / "webui");
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const pid_t pid = velmod_->pid();
    // Once the connection that fetched the certificate has gone too.
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (orvi::test::run_shell("ss -Htn state established state close-wait '( sport = :9250 )' | wc -l").output != "0\n" &&
           std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(20ms);
    }
    const auto before = descriptors(pid);
    raise_descriptor_limit();
    constexpr std::size_t bound = orvi::connection::https::server::admission::connection_limit;
    const auto& c = GetParam();
    std::size_t connections = 0;
    for (const auto& part : c.parts) {
        connections += static_cast<std::size_t>(part.connections);
        if (part.kind == load_kind::unread_answers) {
            // The answers held are the whole file.
            EXPECT_EQ(orvi::test::run_shell(std::string("curl -sk -o /dev/null -w '%{http_code} %{size_download}' "
                                                        "https://127.0.0.1:9250") +
                                            largest_file)
                          .output,
                      "200 " + std::to_string(fs::file_size(install_ / std::string(largest_file).substr(1))));
        }
    }
    // Nobody locked out, on any machine: how soon is for the benchmark
    // (scripts/bench-fresh-clients.sh).
    constexpr double limit = 10.0;
    std::vector<double> times;
    int asked_again = 0;
    std::vector<slow_read> slowly;
    std::string firsts;
    std::size_t most = 0;
    {
        held_load load(c);
        // Until the server is at its bound, or has every connection, and
        // nearly all of them have been connected at once; at most 15 s (the
        // thousands of a row may take longer on a slow machine, but hold the
        // server at its bound long before).
        const auto full_by = std::chrono::steady_clock::now() + 15s;
        while ((descriptors(pid) < before + std::min(bound, connections) ||
                static_cast<std::size_t>(load.most_connected()) < connections * 9 / 10) &&
               std::chrono::steady_clock::now() < full_by) {
            std::this_thread::sleep_for(100ms);
        }
        // 20 fresh clients, one every 200 ms, each asking until answered, at
        // most three times: on a loaded machine a client slower than the
        // graces can be cut as the load is, and asks again. Each prints its
        // answer, its time from the first try in microseconds and how often
        // it asked again. The connections velmod holds are counted meanwhile.
        std::vector<std::future<slow_read>> slow;
        for (const auto pace : slow_readers(c)) {
            slow.push_back(std::async(std::launch::async, [pace] { return read_slowly(pace); }));
        }
        // Five clients in turn that pipeline their requests, each in a TLS
        // record of its own: at the bound the first answer is the last.
        auto pipelining = std::async(std::launch::async, [&c] {
            std::string firsts;
            for (int i = 0; c.beside == beside_load::pipelining_client && i < 5; ++i) {
                firsts += first_of_pipelined_records();
            }
            return firsts;
        });
        auto probes = std::async(std::launch::async, [] {
            return orvi::test::run_shell(
                       "for i in $(seq 20); do ( s=$(date +%s%N); "
                       "out=$(timeout 70 curl -k --no-progress-meter -o /dev/null -w 'code=%{http_code}\\n' "
                       "--max-time 20 --retry 2 --retry-all-errors --retry-delay 1 https://127.0.0.1:9250/status 2>&1); "
                       "e=$(date +%s%N); echo \"$(echo \"$out\" | sed -n 's/^code=//p' | tail -n 1) "
                       "$(( (e - s) / 1000 )) $(echo \"$out\" | grep -c 'Will retry')\" ) & "
                       "sleep 0.2; done; wait")
                .output;
        });
        while (probes.wait_for(100ms) != std::future_status::ready) {
            most = std::max(most, std::max(descriptors(pid), before) - before);
        }
        const auto answers = probes.get();
        const std::regex answer(R"((\d+) (\d+) (\d+)\n)");
        for (std::sregex_iterator it(answers.begin(), answers.end(), answer), end; it != end; ++it) {
            times.push_back((*it)[1] == "200" ? std::stod((*it)[2]) / 1e6 : 1e9);
            asked_again += std::stoi((*it)[3]) != 0 ? 1 : 0;
        }
        times.resize(20, 1e9);
        if (std::count(times.begin(), times.end(), 1e9) != 0 || asked_again != 0) {
            std::cout << answers;
        }
        for (auto& reader : slow) {
            slowly.push_back(reader.get());
        }
        firsts = pipelining.get();
    }
    const long peak = status_kib(pid, "VmHWM");
    std::sort(times.begin(), times.end());
    const auto answered = std::count_if(times.begin(), times.end(), [](double t) { return t < 1e9; });
    const auto in_time = std::count_if(times.begin(), times.end(), [](double t) { return t <= 2.0; });
    std::cout << c.name << ": status answered in " << times[0] << " s at best, " << (times[9] + times[10]) / 2
              << " s (median), " << times[18] << " s (19th of 20), " << times[19] << " s at worst; " << answered
              << " of 20 answered, " << in_time << " within 2 s; " << asked_again << " of 20 cut and asked again; at most " << most
              << " connections held; resident KiB at most " << peak << "\n";
    EXPECT_LE(times[18], limit) << "a fresh client locked out";
    if (c.beside == beside_load::pipelining_client) {
        EXPECT_EQ(firsts, "close\nclose\nclose\nclose\nclose\n") << "a connection kept alive at the bound";
    }
    // Each slow reader takes the whole answer, its header included, when it
    // kept its pace: one starved past the server's grace for an answer not
    // read did stop reading for that long, and its answer is not judged.
    const auto whole = fs::file_size(install_ / std::string(largest_file).substr(1));
    std::size_t cut = 0;
    for (const auto& reader : slowly) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(reader.longest_gap);
        cut += reader.taken > whole ? 0 : 1;
        std::cout << "slow reader at " << reader.pace.rate / 1000 << " KB/s through " << reader.pace.buffer / 1024
                  << " KiB: took " << reader.taken << " bytes of " << whole << ", at most " << gap.count()
                  << " ms between reads\n";
        if (gap < orvi::connection::https::server::admission::unread_grace) {
            EXPECT_GT(reader.taken, whole) << "a slow reader was cut";
        }
    }
    if (!slowly.empty()) {
        std::cout << c.name << ": slow readers cut: " << cut << " of " << slowly.size() << "\n";
    }
    // The load held the server at its bound while the fresh clients came:
    // past it only the connections closing for room, and sockets accepted
    // and not yet counted: up to two per accepting thread (a machine with
    // fewer cores than threads showed 302 against 296 with one).
    EXPECT_GE(most, std::min(bound, connections));
    EXPECT_LE(most, bound + orvi::connection::https::server::admission::closing_limit +
                        2 * std::thread::hardware_concurrency());
    if (sanitized) {
        std::cout << memory_not_checked << "\n";
    } else {
        EXPECT_LT(peak, 64 * 1024);
    }
    // It still serves once the load has gone.
    EXPECT_EQ(orvi::test::run_shell("timeout 60 curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:9250/status")
                  .output,
              "200");
}

const load_case load_cases[] = {
    {"kept_alive_connections", {{300, load_kind::kept_alive}}},
    {"idle_tcp_connections", {{2000, load_kind::tcp}}},
    {"unfinished_handshakes", {{300, load_kind::hello}}},
    {"slow_bodies", {{300, load_kind::slow_body}}},
    {"websockets_read", {{300, load_kind::websocket}}},
    {"websockets_not_read", {{300, load_kind::unread_websocket}}},
    {"unread_large_answers", {{300, load_kind::unread_answers}}},
    {"websockets_and_trickled_hellos", {{250, load_kind::websocket}, {500, load_kind::trickled_hello}}},
    {"trickled_hellos_2000", {{2000, load_kind::trickled_hello}}},
    {"slow_bodies_2000", {{2000, load_kind::slow_body}}},
    {"steady_readers", {{260, load_kind::steady_reader}}},
    {"unread_upgrades", {{300, load_kind::unread_upgrade}}},
    {"slow_steady_reader_beside_unread_answers", {{300, load_kind::unread_answers}}, beside_load::slow_reader},
    {"kept_alive_asking_every_50_ms", {{300, load_kind::quick_kept_alive}}},
    {"trickled_bodies_after_413", {{300, load_kind::trickle_after_413}}},
    {"pipelined_records", {{50, load_kind::record_per_request}, {2000, load_kind::tcp}}, beside_load::pipelining_client},
    {"slow_steady_reader_beside_unfinished_handshakes", {{300, load_kind::hello}}, beside_load::slow_reader},
    {"unread_answers_beside_silent_connections", {{300, load_kind::unread_answers}, {2000, load_kind::tcp}}},
};

INSTANTIATE_TEST_SUITE_P(table, velmod_load, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The process that a process started first, if any.
std::optional<pid_t> first_child(pid_t parent)
{
    const auto children = orvi::test::read_file("/proc/" + std::to_string(parent) + "/task/" +
                                                std::to_string(parent) + "/children");
    return children.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(children));
}

// The send queue of a connection is only asked about while the connection
// holds its socket: under loads whose answers are closed for room part-way
// (writes aborted, sockets closed on other threads), strace sees the
// question asked, and never of a descriptor that is closed.
TEST_F(velmod_run, asks_about_no_socket_after_closing_it)
{
    if (orvi::test::run_shell("strace -f --seccomp-bpf -e trace=ioctl -o /dev/null true").exit_code != 0) {
        GTEST_SKIP() << "strace cannot trace here";
    }
    fs::create_directory_symlink(fs::path(ORVI_VELMOD).parent_path() / "webui", install_ / "webui");
    const auto trace = install_ / "ioctl.trace";
    start({"/usr/bin/strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=ioctl", "-e", "signal=none", "-o",
           trace.string()});
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 60s).empty());
    const auto velmod = first_child(velmod_->pid());
    ASSERT_TRUE(velmod);
    raise_descriptor_limit();
    for (const auto& c : {load_case{"unread", {{300, load_kind::unread_answers}}},
                          load_case{"readers", {{300, load_kind::steady_reader}}},
                          load_case{"upgrades", {{300, load_kind::unread_upgrade}}}}) {
        held_load load(c);
        std::this_thread::sleep_for(5s);
    }
    ::kill(*velmod, SIGTERM);
    ASSERT_TRUE(velmod_->wait(60s)) << "strace ends with velmod";
    const auto lines = orvi::test::read_file(trace);
    const std::regex asked(R"(ioctl\(\d+, TIOCOUTQ)");
    const std::regex closed(R"(ioctl\(\d+, TIOCOUTQ, [^)]*\) = -1 EBADF)");
    const auto count_of = [&lines](const std::regex& pattern) {
        return std::distance(std::sregex_iterator(lines.begin(), lines.end(), pattern), std::sregex_iterator());
    };
    std::cout << count_of(asked) << " looks at a send queue\n";
    EXPECT_GT(count_of(asked), 0) << "the send queue was never looked at";
    EXPECT_EQ(count_of(closed), 0) << "asked about a descriptor it had closed";
}

namespace http = boost::beast::http;
using flood_request = http::request<http::string_body>;

flood_request connect_request(const std::string& sector, const std::string& body)
{
    flood_request request{http::verb::post, "/connect", 11};
    request.set(http::field::host, "localhost");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json");
    request.set("Api-Access-Token", std::string(32, 't'));
    request.set("VPN-Client-Controller-Identifier", "c");
    if (!sector.empty()) {
        request.set("Api-Sector", sector);
    }
    request.body() = body;
    request.prepare_payload();
    return request;
}

// One kind of flood a local program can send.
struct flood_case {
    const char* name;
    flood_request (*make)(std::size_t i);
};

std::ostream& operator<<(std::ostream& out, const flood_case& c)
{
    return out << c.name;
}

const flood_case flood_cases[] = {
    {"unknown_setting_names",
     [](std::size_t i) {
         // As many names as the bound of the body lets through, each a line.
         std::string body = "{";
         for (std::size_t k = 0; body.size() < 32000; ++k) {
             body += (k == 0 ? "\"" : ",\"") + std::to_string(i) + "_" + std::to_string(k) + "\":1";
         }
         body += "}";
         flood_request request{http::verb::patch, "/configuration", 11};
         request.set(http::field::host, "localhost");
         request.set(http::field::content_type, "application/x-www-form-urlencoded");
         request.set(http::field::accept, "text/plain");
         request.body() = body;
         request.prepare_payload();
         return request;
     }},
    {"malformed_connect_bodies",
     [](std::size_t i) { return connect_request("", "{" + std::to_string(i) + std::string(3000, 'm')); }},
    {"connects_with_distinct_values",
     [](std::size_t i) {
         const auto n = std::to_string(i);
         return connect_request("sector" + n, R"({"agentId":"agent)" + n + R"(","companyId":"company)" + n + "\"}");
     }},
};

// Sends requests on a kept-alive TLS connection (a new one when the server
// closes it) until the time is up; the number of answers.
std::size_t send_flood(const flood_case& flood, std::chrono::steady_clock::duration time)
{
    boost::asio::io_context context;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    using tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    std::unique_ptr<tls_stream> stream;
    boost::beast::flat_buffer buffer;
    std::size_t answers = 0;
    const auto end = std::chrono::steady_clock::now() + time;
    for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
        try {
            if (!stream) {
                buffer.clear();
                stream = std::make_unique<tls_stream>(context, tls);
                stream->next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
                stream->handshake(boost::asio::ssl::stream_base::client);
            }
            http::write(*stream, flood.make(i));
            http::response<http::string_body> response;
            http::read(*stream, buffer, response);
            ++answers;
            if (!response.keep_alive()) {
                stream.reset();
            }
        } catch (const std::exception&) {
            stream.reset();
        }
    }
    return answers;
}

std::uintmax_t folder_bytes(const fs::path& folder, std::vector<std::string>* names = nullptr)
{
    std::uintmax_t bytes = 0;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
        bytes += fs::file_size(it->path(), error);
        if (names != nullptr) {
            names->push_back(it->path().filename().string());
        }
    }
    return bytes;
}

class velmod_flood : public velmod_run, public ::testing::WithParamInterface<flood_case> {};

// Whatever a local program sends, the log grows by the budget of outside
// input, not by what the flood would write: every file there before it is
// kept, and the lines held back are counted in the log.
TEST_P(velmod_flood, grows_the_log_by_the_budget_alone)
{
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const auto folder = program_data_.data_directory() / "Logs";
    std::vector<std::string> before_names;
    const auto before = folder_bytes(folder, &before_names);
    const auto started = std::chrono::steady_clock::now();
    // Long enough in every build to pass the budget (the held-back line shows it).
    const auto answers = send_flood(GetParam(), 8s);
    const auto held = "lines caused by outside input held back (over its log budget)";
    EXPECT_TRUE(wait_for_output(held, 30s)) << output().substr(0, 4000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<std::string> after_names;
    const auto growth = folder_bytes(folder, &after_names) - before;
    for (const auto& name : before_names) {
        EXPECT_NE(std::find(after_names.begin(), after_names.end(), name), after_names.end()) << name;
    }
    using orvi::logging::logger;
    // Twice the budget for the time, and room for velmod's own lines.
    const double bound = 2 * (logger::budget_burst + logger::budget_rate * seconds) + 65536;
    std::cout << GetParam().name << ": " << answers << " answers, log grew " << growth << " bytes in " << seconds
              << " s (" << static_cast<long long>(growth / seconds) << " bytes/s)\n";
    EXPECT_GT(answers, 0u);
    const auto files = log_files();
    const auto last = files.empty() ? std::string() : orvi::test::read_file(files.back());
    EXPECT_LE(static_cast<double>(growth), bound) << last.substr(last.size() - std::min<std::size_t>(last.size(), 3000));
}

INSTANTIATE_TEST_SUITE_P(table, velmod_flood, ::testing::ValuesIn(flood_cases),
                         [](const ::testing::TestParamInfo<flood_case>& info) { return info.param.name; });

// A file a setting names that someone other than the administrators could
// have written or could swap, or that is not a regular file of bounded size.
struct named_file_case {
    const char* name;
    const char* answer; // to the change, before the status
    std::string reason; // in the log, after the path; DATA stands for ProgramData
};

void PrintTo(const named_file_case& c, std::ostream* os)
{
    *os << c.name;
}

class velmod_named_file : public velmod_run, public ::testing::WithParamInterface<named_file_case> {
protected:
    // The file of the case, made where the settings may name it.
    fs::path make_file() const
    {
        const std::string name = GetParam().name;
        if (name == "device") {
            return "/dev/zero";
        }
        const auto path = program_data_.path() / "certificate.pem";
        const auto served = install_ / "ssl_cert.pem";
        if (name == "FIFO") {
            EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        } else if (name == "link") {
            fs::create_symlink(served, path);
        } else if (name == "link_in_a_parent_folder") {
            // A regular file, reached through a link to the folder it is in.
            const auto real = program_data_.path() / "real";
            fs::create_directory(real);
            fs::copy_file(served, real / "certificate.pem");
            fs::create_directory_symlink(real, program_data_.path() / "linked");
            return program_data_.path() / "linked" / "certificate.pem";
        } else if (name == "owned_by_another_user") {
            fs::copy_file(served, path);
            EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        } else if (name == "written_by_others") {
            fs::copy_file(served, path);
            EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
        } else if (name == "in_a_folder_others_write") {
            // The file is root's, but anyone may rename it and put another in its place.
            const auto open = program_data_.path() / "open";
            fs::create_directory(open);
            EXPECT_EQ(::chmod(open.c_str(), 0777), 0);
            fs::copy_file(served, open / "certificate.pem");
            return open / "certificate.pem";
        } else {
            orvi::test::write_file(path, "");
            EXPECT_EQ(::truncate(path.c_str(), 100 * 1024 * 1024), 0);
        }
        return path;
    }

    std::string reason() const
    {
        auto text = GetParam().reason;
        const auto at = text.find("DATA");
        return at == std::string::npos ? text : text.replace(at, 4, program_data_.path().string());
    }

    static std::string status()
    {
        return orvi::test::run_shell("timeout 20 curl -sk -o /dev/null -w '%{http_code}' "
                                     "https://127.0.0.1:9250/status")
            .output;
    }
};

// Refused before it is stored, with the rule it broke and nothing of what
// the file is (the log has that); a value stored anyway (in the file) keeps
// no one from the server at the next start, nor SIGTERM from it.
TEST_P(velmod_named_file, is_refused_and_a_stored_one_still_serves)
{
    const auto file = make_file();
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty());
    const auto patched = orvi::test::run_shell(
        "timeout 20 curl -sk -X PATCH -H 'Content-Type: application/x-www-form-urlencoded' -H 'Accept: text/plain' -w '|%{http_code}' "
        "--data-binary '{\"rest\":{\"ssl\":{\"certificate\":\"" + file.string() + "\"}}}' "
        "https://127.0.0.1:9250/configuration");
    EXPECT_EQ(patched.output, std::string(GetParam().answer) + "\n|400");
    EXPECT_EQ(status(), "200");
    const auto stored = program_data_.data_directory() / "configuration.json";
    EXPECT_FALSE(contains(orvi::test::read_file(stored), "certificate"));
    velmod_->signal(SIGTERM);
    ASSERT_EQ(velmod_->wait(20s), std::optional<int>(0));
    const auto refused = output();
    EXPECT_TRUE(contains(refused, "[server_https] refusing rest.ssl.") && contains(refused, reason()))
        << refused;

    orvi::test::write_file(stored, R"({"log":{"severity_level":"trace"},"rest":{"ssl":{"certificate":")" +
                                       file.string() + R"("}}})");
    start();
    EXPECT_EQ(orvi::test::wait_for_peer_certificate(port, 20s),
              orvi::test::certificate_of_file(install_ / "ssl_cert.pem"));
    EXPECT_EQ(status(), "200");
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
    const auto out = output();
    EXPECT_TRUE(contains(out, "[server_https] initialize SSL context: unable to load certificate '" + file.string() +
                                  "': " + reason()))
        << out;
    EXPECT_TRUE(contains(out, "[server_https] initialize SSL context: serving with the default certificate and "
                              "private key instead"))
        << out;
}

// One answer, whatever the reason (the log has it).
const char* const not_administered =
    "rest.ssl.certificate, rest.ssl.private_key: not an administrator's certificate and key that belong together "
    "(files that only administrators can change, in folders that only they can change)";

INSTANTIATE_TEST_SUITE_P(
    table, velmod_named_file,
    ::testing::Values(
        named_file_case{"FIFO", not_administered,
                        "not a file that only administrators can change: it is not a regular file: a FIFO, a "
                        "device or a folder"},
        named_file_case{"link", not_administered, "not a file that only administrators can change: it is a link"},
        named_file_case{"link_in_a_parent_folder", not_administered,
                        "not a file that only administrators can change: a folder on the way is a link, or it "
                        "names a folder"},
        named_file_case{"device", not_administered,
                        "not a file that only administrators can change: it is not a regular file: a FIFO, a "
                        "device or a folder"},
        named_file_case{"owned_by_another_user", not_administered,
                        "not a file that only administrators can change: it is owned by user 65534"},
        named_file_case{"written_by_others", not_administered,
                        "not a file that only administrators can change: it may be written by others (mode 0666)"},
        named_file_case{"in_a_folder_others_write", not_administered,
                        "not a file that only administrators can change: 'DATA/open' may be written by others "
                        "(mode 0777, no sticky bit)"},
        named_file_case{"sparse_100_MB", not_administered, "larger than 1048576 bytes"}),
    [](const ::testing::TestParamInfo<named_file_case>& info) { return std::string(info.param.name); });

struct data_folder_case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* fault;
};

void PrintTo(const data_folder_case& c, std::ostream* os)
{
    *os << c.name;
}

class velmod_data_folder : public velmod_run, public ::testing::WithParamInterface<data_folder_case> {
};

// OpenVPN would run as root with what a user put in its place.
TEST_P(velmod_data_folder, that_another_user_could_swap_is_refused)
{
    const auto& c = GetParam();
    ASSERT_EQ(::chmod(program_data_.path().c_str(), c.mode), 0);
    ASSERT_EQ(::chown(program_data_.path().c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    start();
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(1));
    const auto out = output();
    EXPECT_TRUE(contains(out, "[velmod] refusing the data folder: '" + program_data_.path().string() + "' " +
                                  c.fault + "; it and every folder above it must be root's alone"))
        << out;
    EXPECT_FALSE(contains(out, "[daemon] [velmod] starting...")) << out;
    EXPECT_FALSE(fs::exists(program_data_.data_directory() / "Logs"));
}

INSTANTIATE_TEST_SUITE_P(
    table, velmod_data_folder,
    ::testing::Values(data_folder_case{"writable_by_all", 0777, 0, "may be written by others (mode 0777, no sticky bit)"},
                      data_folder_case{"owned_by_a_user", 0755, 65534, "is owned by user 65534"}),
    [](const ::testing::TestParamInfo<data_folder_case>& info) { return std::string(info.param.name); });

// A request to velmod's REST interface: the body of the answer, then "|" and its status.
std::string rest_call(const std::string& method, const std::string& target, const std::string& body = std::string())
{
    const std::string type = method == "PATCH" ? "application/x-www-form-urlencoded" : "text/plain";
    return orvi::test::run_shell("timeout 20 curl -sk -X " + method + " -H 'Content-Type: " + type
                                 + "' -H 'Accept: */*' -w '|%{http_code}' "
                                 + (body.empty() ? std::string() : "--data-binary '" + body + "' ")
                                 + "https://127.0.0.1:9250" + target)
        .output;
}

// velmod_run with ProgramData in a mount namespace of the test's own, where
// a test may mount over it.
class velmod_mounts : public velmod_run {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "mounting needs root";
        // Before any thread: a process whose threads share its folders cannot leave the namespace.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        velmod_run::SetUp();
    }

    void TearDown() override
    {
        velmod_run::TearDown();
        ::umount2(program_data_.path().c_str(), MNT_DETACH);
    }

    // Makes the data folder and its file as velmod_run does, in what is mounted there now.
    void make_data_folder() const
    {
        for (const fs::path& folder : {program_data_.path() / "ORVI", program_data_.data_directory()}) {
            fs::create_directory(folder);
            fs::permissions(folder, fs::perms(0755));
        }
        orvi::test::write_file(program_data_.data_directory() / "configuration.json",
                               R"({"log":{"severity_level":"trace"}})");
        fs::permissions(program_data_.data_directory() / "configuration.json", fs::perms(0600));
    }
};

// A full disk: a change or reset that is not stored is answered as an error
// and not made; the file holds the last change stored.
TEST_F(velmod_mounts, a_change_not_stored_is_an_error_and_not_made)
{
    const auto folder = program_data_.path();
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0) << std::strerror(errno);
    make_data_folder();
    // The log files, open for writing, on a file system of their own: the
    // data folder's can then be made read-only.
    const auto logs = program_data_.data_directory() / "Logs";
    fs::create_directory(logs);
    ASSERT_EQ(::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
    const auto file = program_data_.data_directory() / "configuration.json";
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    ASSERT_EQ(rest_call("PATCH", "/configuration", R"({"proxy":{"port":"8080"}})"), "|200");

    // Filled to the last block.
    orvi::test::run_shell("dd if=/dev/zero of='" + (folder / "filler").string() + "' bs=4k 2>/dev/null");
    const auto full = rest_call("PATCH", "/configuration", R"({"proxy":{"port":"9090"}})");
    EXPECT_EQ(full, "Configuration not saved: configuration could not be stored in file '" + file.string() + "': " +
                        file.string() + ": No space left on device\n|500");
    const std::string kept = "\"port\":\"8080\"";
    EXPECT_TRUE(contains(rest_call("GET", "/configuration"), kept));

    // Read-only: the file cannot be deleted, and the reset is not made. The
    // file system itself (a read-only mount stacked on the folder's path
    // would not reach the folder velmod holds).
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=4m,mode=0755"), 0)
        << std::strerror(errno);
    EXPECT_EQ(rest_call("POST", "/configuration/reset"), "Configuration not reset: configuration file '" +
                                                             file.string() + "' could not be deleted: Read-only file system\n|500");
    EXPECT_TRUE(contains(rest_call("GET", "/configuration"), kept));

    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, "size=4m,mode=0755"), 0) << std::strerror(errno);
    fs::remove(folder / "filler");
    velmod_->signal(SIGTERM);
    ASSERT_EQ(velmod_->wait(20s), std::optional<int>(0));
    EXPECT_TRUE(contains(orvi::test::read_file(file), "\"port\": \"8080\"")) << orvi::test::read_file(file);
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    EXPECT_TRUE(contains(rest_call("GET", "/configuration"), kept));
    // A change stored later brings no lost value back.
    EXPECT_EQ(rest_call("PATCH", "/configuration", R"({"proxy":{"host":"proxy.local"}})"), "|200");
    const auto stored = orvi::test::read_file(file);
    EXPECT_TRUE(contains(stored, "\"port\": \"8080\"") && contains(stored, "\"host\": \"proxy.local\""))
        << stored;
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
}

// A power cut the moment a change or a reset is answered: the disk then
// holds what an image of its file system copied right after the answer holds
// (the file system's own commit is put a minute away). velmod started on that
// copy serves what was answered.
struct power_cut_case {
    const char* name;
    bool reset; // the answer is a reset's, after a change to port 8080; else that change's
};

void PrintTo(const power_cut_case& c, std::ostream* os)
{
    *os << c.name;
}

class velmod_power_cut : public velmod_mounts, public ::testing::WithParamInterface<power_cut_case> {
protected:
    fs::path image() const { return install_ / "disk.img"; }
    fs::path copy() const { return install_ / "copy.img"; }

    void mount_image(const fs::path& file, const std::string& options) const
    {
        const auto mounted = orvi::test::run_shell("mount -o loop" + options + " '" + file.string() + "' '"
                                                   + program_data_.path().string() + "' 2>&1");
        ASSERT_EQ(mounted.exit_code, 0) << mounted.output;
    }
};

TEST_P(velmod_power_cut, what_was_answered_is_on_the_disk)
{
    const auto made = orvi::test::run_shell("truncate -s 64M '" + image().string() + "' && mkfs.ext4 -q -F '"
                                            + image().string() + "' 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_NO_FATAL_FAILURE(mount_image(image(), ",commit=60"));
    make_data_folder();
    orvi::test::run_shell("sync");
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    const std::string changed = "\"port\":\"8080\"";
    ASSERT_EQ(rest_call("PATCH", "/configuration", R"({"proxy":{"port":"8080"}})"), "|200");
    if (GetParam().reset) {
        // The change itself on the disk, whatever the reset then does.
        orvi::test::run_shell("sync");
        ASSERT_TRUE(contains(rest_call("POST", "/configuration/reset"), "|200"));
    }
    fs::copy_file(image(), copy());
    velmod_->signal(SIGKILL);
    ASSERT_TRUE(velmod_->wait(20s));
    ASSERT_EQ(::umount2(program_data_.path().c_str(), 0), 0) << std::strerror(errno);

    ASSERT_NO_FATAL_FAILURE(mount_image(copy(), ""));
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    const auto served = rest_call("GET", "/configuration");
    EXPECT_EQ(contains(served, changed), !GetParam().reset) << served;
    EXPECT_EQ(contains(served, "\"severity_level\":\"trace\""), !GetParam().reset) << served;
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(table, velmod_power_cut,
                         ::testing::Values(power_cut_case{"a_change", false}, power_cut_case{"a_reset", true}),
                         [](const ::testing::TestParamInfo<power_cut_case>& info) {
                             return std::string(info.param.name);
                         });

// A file made unusable while velmod runs (others may change it, or it is no
// longer JSON): a change is stored with every setting in use, what GET shows
// is what the file holds, and a restart brings it back.
struct spoilt_file_case {
    const char* name;
    const char* text; // written over the file; none: made writable by others
};

void PrintTo(const spoilt_file_case& c, std::ostream* os)
{
    *os << c.name;
}

class velmod_spoilt_file : public velmod_run, public ::testing::WithParamInterface<spoilt_file_case> {};

TEST_P(velmod_spoilt_file, a_change_keeps_every_setting_in_use_over_a_restart)
{
    const auto file = program_data_.data_directory() / "configuration.json";
    orvi::test::write_file(file, R"({"log":{"severity_level":"trace"},"proxy":{"host":"proxy.local"}})");
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    if (GetParam().text == nullptr) {
        fs::permissions(file, fs::perms(0666));
    } else {
        orvi::test::write_file(file, GetParam().text);
    }
    ASSERT_EQ(rest_call("PATCH", "/configuration", R"({"proxy":{"port":"3128"}})"), "|200");
    const auto shown = rest_call("GET", "/configuration");
    for (const std::string part : {"\"severity_level\":\"trace\"", "\"host\":\"proxy.local\"", "\"port\":\"3128\""}) {
        EXPECT_TRUE(contains(shown, part)) << part << " in " << shown;
    }
    velmod_->signal(SIGTERM);
    ASSERT_EQ(velmod_->wait(20s), std::optional<int>(0));
    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    EXPECT_EQ(rest_call("GET", "/configuration"), shown);
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(table, velmod_spoilt_file,
                         ::testing::Values(spoilt_file_case{"writable_by_others", nullptr},
                                           spoilt_file_case{"malformed", R"({"proxy":)"}),
                         [](const ::testing::TestParamInfo<spoilt_file_case>& info) {
                             return std::string(info.param.name);
                         });

// A data folder velmod could not take: nothing is read, replaced or deleted
// where it leads, and a change or reset is answered as not made.
TEST_F(velmod_mounts, reaches_no_file_through_a_folder_it_did_not_take)
{
    const auto orvi = program_data_.path() / "ORVI";
    fs::remove_all(orvi);
    const auto target = install_ / "elsewhere";
    fs::create_directory(target);
    const std::string planted = R"({"proxy":{"host":"elsewhere"}})";
    orvi::test::write_file(target / "configuration.json", planted);
    orvi::test::write_file(target / "other.txt", "other");
    fs::create_directory(orvi);
    ASSERT_EQ(::chown(orvi.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(target, program_data_.data_directory());
    // Read-only, so that the foreign folder can be neither taken over nor moved aside.
    const auto folder = program_data_.path();
    ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_ALL_EVENTS), 0);

    start();
    ASSERT_FALSE(orvi::test::wait_for_peer_certificate(port, 20s).empty()) << output();
    const std::string why = "folder '" + orvi.string() + "' cannot be made safe: Read-only file system";
    EXPECT_EQ(rest_call("PATCH", "/configuration", R"({"proxy":{"port":"8080"}})"),
              "Configuration not saved: " + why + "\n|500");
    EXPECT_EQ(rest_call("POST", "/configuration/reset"), "Configuration not reset: " + why + "\n|500");
    EXPECT_FALSE(contains(rest_call("GET", "/configuration"), "elsewhere"));
    velmod_->signal(SIGTERM);
    EXPECT_EQ(velmod_->wait(20s), std::optional<int>(0));
    const auto out = output();
    EXPECT_TRUE(contains(out, "[configuration] no configuration file is used: " + why + "; the default settings apply"))
        << out.substr(0, 20000);

    // Not one open, read, write, rename or deletion in the link's target.
    std::array<char, 4096> events{};
    const auto got = ::read(watch, events.data(), events.size());
    std::vector<std::string> seen;
    for (ssize_t at = 0; at > -1 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
        seen.push_back(std::to_string(event->mask) + " " + (event->len > 0 ? event->name : "(folder)"));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ::close(watch);
    EXPECT_TRUE(seen.empty()) << seen.front();
    EXPECT_EQ(orvi::test::read_file(target / "configuration.json"), planted);
    EXPECT_EQ(orvi::test::read_file(target / "other.txt"), "other");
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 2);
}

} // namespace
