// Whole connections through the controller: the fake cloud API on
// localhost:8080 and scripted stand-ins for openvpn, tstunnel and ROUTE, in a
// network namespace of the test's own (the management port 9251 is fixed).
// Each test needs a fresh process, as CTest runs them.
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "shared/platform/process_identity.hpp"
#include "shared/process/command.hpp"
#include "shared/process/line_text.hpp"
#include "tests/support/controller_access.hpp"
#include "tests/support/fake_cloud_api.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/openvpn_lab.hpp"
#include "tests/support/openvpn_logins.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tinyproxy.hpp"
#include "vpn_client/controller/key_pair.hpp"
#include "vpn_client/configuration/configuration.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/status/status.hpp"

namespace {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using orvi::test::fake_cloud_api;
using velmo::configuration::configuration;
using velmo::controller::controller;
using velmo::controller::controller_signal;
using velmo::controller::testing_access;
using strings = std::vector<std::string>;

const char* const signal_names[] = {
    "active_request",
    "connected",
    "disconnected",
    "api_compatibility_success",
    "api_compatibility_failure",
    "api_discovery_pending",
    "api_discovery_success",
    "api_discovery_failure",
    "api_agent_information_pending",
    "api_agent_information_success",
    "api_agent_information_failure",
    "api_openvpn_configuration_pending",
    "api_openvpn_configuration_success",
    "api_openvpn_configuration_failure",
    "stunnel_connection_not_applicable",
    "stunnel_connection_pending",
    "stunnel_connection_active",
    "stunnel_connection_failure",
    "openvpn_connection_pending",
    "openvpn_connection_active",
    "openvpn_connection_failure",
    "route_lan_not_applicable",
    "route_lan_success",
    "route_lan_failure",
    "route_subnets_not_applicable",
    "route_subnets_success",
    "route_subnets_failure",
};

std::string describe(std::size_t index)
{
    return signal_names[index];
}

std::string describe(std::size_t index, velmo::status::code value)
{
    return std::string(signal_names[index]) + " " + std::to_string(static_cast<int>(value));
}

std::string describe(std::size_t index, const std::string&, const std::string&, const std::string&,
                     const std::string&)
{
    return signal_names[index];
}

// Every controller signal by name (failures with their code), in order.
class signal_recorder {
public:
    signal_recorder() { connect_all(std::make_index_sequence<controller_signal::count>{}); }
    ~signal_recorder()
    {
        for (auto& c : connections_) {
            c.disconnect();
        }
    }

    strings events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Waits until the name has been recorded count times.
    bool wait_for(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& e : events_) {
                seen += e == name ? 1 : 0;
            }
            return seen >= count;
        });
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    template <std::size_t... I>
    void connect_all(std::index_sequence<I...>)
    {
        (connections_.push_back(controller::instance().connect<I>([this](auto... arguments) {
            add(describe(I, arguments...));
        })),
         ...);
    }

    void add(std::string event)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    strings events_;
    std::vector<boost::signals2::connection> connections_;
};

// OpenVPN's management interface as the controller sees it: accepts on
// 127.0.0.1:9251 and records every line of every connection.
class management_listener {
public:
    explicit management_listener(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : thread_([this, delay] { run(delay); })
    {
    }
    ~management_listener()
    {
        stopping_ = true;
        context_.stop();
        thread_.join();
    }

    strings lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& l : lines()) {
                if (l == line) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    void run(std::chrono::milliseconds delay)
    {
        std::this_thread::sleep_for(delay);
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(context_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9251));
        accept(acceptor);
        context_.run();
    }

    void accept(boost::asio::ip::tcp::acceptor& acceptor)
    {
        acceptor.async_accept([this, &acceptor](boost::system::error_code error, boost::asio::ip::tcp::socket peer) {
            if (error) {
                return;
            }
            auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(peer));
            read(socket, std::make_shared<boost::asio::streambuf>());
            accept(acceptor);
        });
    }

    void read(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::shared_ptr<boost::asio::streambuf> buffer)
    {
        boost::asio::async_read_until(*socket, *buffer, '\n',
                                      [this, socket, buffer](boost::system::error_code error, std::size_t size) {
                                          if (error) {
                                              return;
                                          }
                                          std::string line(boost::asio::buffers_begin(buffer->data()),
                                                           boost::asio::buffers_begin(buffer->data()) + size - 1);
                                          buffer->consume(size);
                                          {
                                              std::lock_guard<std::mutex> lock(mutex_);
                                              lines_.push_back(line);
                                          }
                                          read(socket, buffer);
                                      });
    }

    boost::asio::io_context context_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    strings lines_;
    std::thread thread_;
};

const std::string banner =
    "2026-12-14 10:00:00 OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] built on Jan  1 2026";
const std::string completed = "2026-12-14 10:00:01 Initialization Sequence Completed";
const std::string stunnel_profile = "client\ndev tap\nproto tcp-client\nremote 203.0.113.7 443 stunnel\n";

// Script lines of the stand-ins.
std::string say(const std::string& line)
{
    return "printf '%s\\n' '" + line + "'\n";
}
std::string say_error(const std::string& line)
{
    return "printf '%s\\n' '" + line + "' >&2\n";
}
const std::string keep_running = "exec sleep 60\n";

struct stand_ins {
    fs::path folder;
    fs::path record;
    fs::path program_files;
    fs::path path;

    explicit stand_ins(const fs::path& base)
        : folder(base / "programs"), record(base / "record"), program_files(folder / "ProgramFiles"),
          path(folder / "bin")
    {
        fs::create_directories(record);
        fs::create_directories(path);
        ::setenv("ProgramFiles", program_files.string().c_str(), 1);
        // No system openvpn: a missing stand-in is a missing program.
        ::setenv("PATH", (path.string() + ":/usr/bin:/bin").c_str(), 1);
        route();
    }

    void write_script(const fs::path& file, const std::string& body) const
    {
        fs::create_directories(file.parent_path());
        orvi::test::write_file(file, "#!/bin/sh\nrec='" + record.string() + "'\n" + body);
        fs::permissions(file, fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
    }

    // Records its pid, arguments and the files it was given, then runs body.
    void openvpn(const std::string& body) const
    {
        write_script(program_files / "OpenVPN" / "bin" / "openvpn",
                     "echo $$ >> \"$rec/openvpn.pids\"\n"
                     "echo start >> \"$rec/openvpn.starts\"\n"
                     "printf '[%s]\\n' \"$@\" > \"$rec/openvpn.args\"\n"
                     "cp \"$2\" \"$rec/openvpn.config\"\n"
                     "for a in \"$@\"; do case \"$a\" in *basic_auth*) cp \"$a\" \"$rec/basic_auth\";; esac; done\n"
                     "m=$(sed -n 's/^management localhost 9251 \"\\(.*\\)\"\\r*$/\\1/p' \"$2\")\n"
                     "[ -n \"$m\" ] && cp \"$m\" \"$rec/management\"\n" +
                         body);
    }
    void openvpn_connects() const { openvpn(say(banner) + "sleep 0.1\n" + say(completed) + keep_running); }

    void tstunnel(const std::string& body) const
    {
        write_script(program_files / "stunnel" / "bin" / "tstunnel",
                     "echo $$ >> \"$rec/tstunnel.pids\"\n"
                     "printf '[%s]\\n' \"$@\" > \"$rec/tstunnel.args\"\n"
                     "cp \"$1\" \"$rec/stunnel.config\"\n"
                     "stat -c %a \"$1\" > \"$rec/stunnel.mode\"\n" +
                         body);
    }
    void tstunnel_connects() const { tstunnel(say("2026.12.14 10:00:00 LOG5[ui]: Configuration successful") + keep_running); }

    // ROUTE over a file of routes; destinations listed in route.fail fail.
    void route() const
    {
        write_script(path / "ROUTE", "case \"$1\" in\n"
                                     "ADD) if grep -qx \"$2\" \"$rec/route.fail\" 2>/dev/null; then\n"
                                     "  echo 'The route addition failed: The parameter is incorrect.'; exit 1; fi\n"
                                     "  echo \"$2 $4 $5\" >> \"$rec/routes\"; echo ' OK!';;\n"
                                     "DELETE) touch \"$rec/routes\"; grep -vx \"$2 $4 $5\" \"$rec/routes\" > "
                                     "\"$rec/routes.new\"; mv \"$rec/routes.new\" \"$rec/routes\"; echo ' OK!';;\n"
                                     "PRINT) cat \"$rec/routes\" 2>/dev/null;;\n"
                                     "esac\n");
    }
    void fail_route(const std::string& destination) const
    {
        orvi::test::write_file(record / "route.fail", destination + "\n");
    }

    std::string recorded(const std::string& name) const { return orvi::test::read_file(record / name); }
    strings recorded_lines(const std::string& name) const
    {
        strings lines;
        std::string text = recorded(name);
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

    // Stand-ins that still run.
    strings running() const
    {
        strings alive;
        for (const auto* name : {"openvpn.pids", "tstunnel.pids"}) {
            for (const auto& pid : recorded_lines(name)) {
                if (!pid.empty() && ::kill(std::stoi(pid), 0) == 0) {
                    alive.push_back(std::string(name) + " " + pid);
                }
            }
        }
        return alive;
    }
};

enum class generation { tovra, v2 };

std::string api_version(generation g)
{
    return g == generation::v2 ? "2" : "1";
}

const char* const sector = "devsec318402";

// A network namespace of the test's own, the data folder, the stand-ins and
// a trusted test CA; no controller yet.
class children_test : public orvi::test::program_data_test {
public:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        fs::create_directories(program_data_.data_directory());
        programs_.emplace(program_data_.path());
        ca_.emplace();
        ca_->trust();
    }

    std::optional<stand_ins> programs_;
    std::optional<orvi::test::test_ca> ca_;
};

// The exit test's child makes its controller after the fork.
using exit_test = children_test;

class connection_test : public children_test {
public:
    void SetUp() override
    {
        children_test::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        velmo::status::status::instance();
        recorder_.emplace();
    }

    void TearDown() override
    {
        if (!recorder_) {
            return;
        }
        orvi::test::drain_controller();
        if (!velmo::status::status::instance().is_idle()) {
            disconnect_and_wait();
        }
    }

    // Runs change on the controller thread once the OpenVPN configuration
    // has arrived, before it is handled: settings the cloud requests must
    // not see.
    void when_configured(std::function<void()> change)
    {
        hooks_.emplace_back(controller::instance().connect<controller_signal::api_openvpn_configuration_success>(
            [change] { change(); }));
    }

    // The cloud, the connection type, children that connect and, for API v2,
    // the management interface.
    std::optional<management_listener>& arrange(generation api, const std::string& type, bool listener)
    {
        start_cloud();
        set(configuration::connection_type, type);
        programs_->openvpn_connects();
        programs_->tstunnel_connects();
        if (api == generation::v2 && listener) {
            management_.emplace();
        }
        return management_;
    }

    void start_cloud() { cloud_.emplace(ca_->server(), 8080); }

    void set(int index, const std::string& value) { configuration::instance().set(index, value); }

    void connect(generation g, const std::string& sector_key = sector)
    {
        controller::instance().connect(fake_cloud_api::token, sector_key, api_version(g), "controller-1",
                                       fake_cloud_api::agent_id, fake_cloud_api::company_id);
    }

    std::size_t count(const std::string& name) const
    {
        std::size_t n = 0;
        for (const auto& e : recorder_->events()) {
            n += e == name ? 1 : 0;
        }
        return n;
    }

    // The profile with its remote line marked for stunnel, in both generations.
    void serve_profile(const std::string& profile)
    {
        cloud_->answer(fake_cloud_api::resource::openvpn_configuration,
                       orvi::test::canned_response::with(200, "application/x-openvpn-profile; charset=utf-8",
                                                         profile));
        profile_ = profile;
    }
    void serve_v2_profile(const std::string& profile)
    {
        cloud_->answer(fake_cloud_api::resource::openvpn_configuration,
                       orvi::test::canned_response::with(200, "application/json; charset=utf-8", v2_body(profile)));
    }

    // The API v2 configuration document around another profile.
    static std::string v2_body(const std::string& profile) { return orvi::test::v2_configuration_body(profile); }

    void disconnect_and_wait()
    {
        const auto before = count("disconnected");
        controller::instance().disconnect();
        ASSERT_TRUE(recorder_->wait_for("disconnected", before + 1));
    }

    // After every road back to idle.
    void expect_clean() const
    {
        orvi::test::drain_controller();
        EXPECT_TRUE(velmo::status::status::instance().is_idle());
        bool owns_nothing = false;
        orvi::test::run_on_controller(
            [&] { owns_nothing = testing_access::owns_nothing(controller::instance()); });
        EXPECT_TRUE(owns_nothing);
        strings files;
        for (const auto& entry : fs::directory_iterator(program_data_.data_directory())) {
            if (entry.path().filename() != "configuration.json") {
                files.push_back(entry.path().filename().string());
            }
        }
        EXPECT_EQ(files, strings{});
        EXPECT_EQ(programs_->recorded("routes"), "");
        EXPECT_EQ(programs_->running(), strings{});
    }

    fs::path data_file(const std::string& name) const { return program_data_.data_directory() / name; }

    std::optional<fake_cloud_api> cloud_;
    std::optional<management_listener> management_;
    std::optional<signal_recorder> recorder_;
    std::vector<boost::signals2::scoped_connection> hooks_;
    orvi::test::log_capture log_;
    std::string profile_ = fake_cloud_api::openvpn_profile;
};

// Main roads

struct road {
    std::string name;
    generation api;
    std::string type;
    strings expected;
};

const strings tovra_cloud = {"active_request",
                             "api_compatibility_success",
                             "api_discovery_pending",
                             "api_discovery_success",
                             "api_agent_information_pending",
                             "api_agent_information_success",
                             "api_openvpn_configuration_pending",
                             "api_openvpn_configuration_success"};
const strings v2_cloud = {"active_request",
                          "api_compatibility_success",
                          "api_discovery_pending",
                          "api_discovery_success",
                          "api_openvpn_configuration_pending",
                          "api_openvpn_configuration_success"};
const strings direct = {"stunnel_connection_not_applicable", "openvpn_connection_pending",
                        "openvpn_connection_active"};
const strings wrapped = {"stunnel_connection_pending", "stunnel_connection_active", "openvpn_connection_pending",
                         "openvpn_connection_active"};
const strings tovra_routes = {"route_lan_success", "route_subnets_success", "connected"};
const strings no_routes = {"route_lan_not_applicable", "route_subnets_not_applicable", "connected"};

strings join(std::initializer_list<strings> parts)
{
    strings all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

void PrintTo(const road& r, std::ostream* out)
{
    *out << r.name;
}

class main_road : public connection_test, public ::testing::WithParamInterface<road> {};

TEST_P(main_road, reaches_connected_and_goes_back_to_idle)
{
    const auto& r = GetParam();
    auto& management = arrange(r.api, r.type, true);
    if (r.type == "stunnel") {
        if (r.api == generation::v2) {
            serve_v2_profile(stunnel_profile);
        } else {
            serve_profile(stunnel_profile);
        }
    }

    connect(r.api);
    ASSERT_TRUE(recorder_->wait_for("connected")) << ::testing::PrintToString(recorder_->events());
    EXPECT_EQ(recorder_->events(), r.expected);
    EXPECT_EQ(velmo::status::status::instance().to_json().find("\"status\":\"connected\"") != std::string::npos,
              true);

    // What the configuration request carried.
    const auto requests = cloud_->requests();
    ASSERT_FALSE(requests.empty());
    if (r.api == generation::v2) {
        std::istringstream json(requests.back().body);
        boost::property_tree::ptree body;
        boost::property_tree::read_json(json, body);
        EXPECT_EQ(body.get<std::string>("transportProtocol"), r.type);
        EXPECT_EQ(body.get<std::string>("networkLayer"), "tap");
        EXPECT_EQ(body.get<std::string>("rsaPubKey").rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    } else {
        EXPECT_EQ(requests.back().target.find("stunnel") != std::string::npos, r.type == "stunnel")
            << requests.back().target;
    }

    // The files were there for the children and are gone once they served.
    const auto config_path = data_file("vpn_client_openvpn_configuration.ovpn").string();
    EXPECT_EQ(programs_->recorded_lines("openvpn.args"), (strings{"[--config]", "[" + config_path + "]"}));
    EXPECT_FALSE(fs::exists(config_path));
    const auto seen = programs_->recorded("openvpn.config");
    // The text velmod wrote from the parsed profile: the filters of pushed
    // options first, line feeds only.
    EXPECT_EQ(seen.rfind("pull-filter accept \"ifconfig \"\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("\npull-filter ignore v\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find('\r'), std::string::npos) << seen;
    if (r.type == "stunnel") {
        EXPECT_NE(seen.find("remote 127.0.0.1 9255\n"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("stunnel"), std::string::npos) << seen;
        const auto stunnel = programs_->recorded("stunnel.config");
        EXPECT_NE(stunnel.find("accept = 127.0.0.1:9255\r\nconnect = 203.0.113.7:443\r\n"), std::string::npos)
            << stunnel;
        EXPECT_FALSE(fs::exists(data_file("vpn_client_stunnel_configuration.stun")));
        // It may hold the proxy password.
        EXPECT_EQ(programs_->recorded("stunnel.mode"), "600\n");
    } else {
        EXPECT_NE(seen.find("remote vpn.example.invalid 1194"), std::string::npos) << seen;
    }

    if (r.api == generation::v2) {
        std::string password;
        orvi::test::run_on_controller(
            [&] { password = testing_access::management_password(controller::instance()); });
        EXPECT_EQ(password.size(), 64u);
        EXPECT_TRUE(management->wait_for_line(password));
        EXPECT_EQ(programs_->recorded("management"), password + "\r\n");
        EXPECT_FALSE(fs::exists(data_file("vpn_client_openvpn_management_interface_credentials.txt")));
        EXPECT_NE(seen.find("\n<key>\n-----BEGIN PRIVATE KEY-----\n"), std::string::npos) << seen;
        EXPECT_NE(seen.find("-----END PRIVATE KEY-----\n</key>\nmanagement localhost 9251 \""), std::string::npos)
            << seen;
        // Neither secret reaches the log.
        EXPECT_FALSE(log_.contains_text(password));
        EXPECT_FALSE(log_.contains_text("PRIVATE KEY"));
    } else {
        EXPECT_EQ(programs_->recorded_lines("routes"),
                  (strings{"192.168.7.0 255.255.255.0 10.8.0.6", "172.16.0.0 255.255.0.0 10.8.0.6"}));
    }

    disconnect_and_wait();
    if (r.api == generation::v2) {
        EXPECT_TRUE(management->wait_for_line("signal SIGTERM"));
    }
    expect_clean();
    const strings order = {"[controller] disconnecting from agent...", "[controller] routes removing...",
                           "[controller] routes removed",
                           "[controller] sending `signal SIGTERM` to OpenVPN's management interface...",
                           "[controller] openvpn connection closing...", "[controller] openvpn connection closed",
                           "[controller] stunnel connection closing...", "[controller] stunnel connection closed",
                           "[controller] disconnected from agent"};
    strings logged;
    for (const auto& m : log_.messages()) {
        for (const auto& o : order) {
            if (m == o) {
                logged.push_back(m);
            }
        }
    }
    strings wanted;
    for (const auto& o : order) {
        const bool routes = o.find("routes") != std::string::npos;
        const bool management_line = o.find("SIGTERM") != std::string::npos;
        const bool stunnel = o.find("stunnel connection") != std::string::npos;
        if ((routes && r.api == generation::v2) || (management_line && r.api != generation::v2) ||
            (stunnel && r.type != "stunnel")) {
            continue;
        }
        wanted.push_back(o);
    }
    EXPECT_EQ(logged, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    roads, main_road,
    ::testing::Values(road{"tovra_tcp", generation::tovra, "tcp", join({tovra_cloud, direct, tovra_routes})},
                      road{"tovra_udp", generation::tovra, "udp", join({tovra_cloud, direct, tovra_routes})},
                      road{"tovra_stunnel", generation::tovra, "stunnel", join({tovra_cloud, wrapped, tovra_routes})},
                      road{"v2_tcp", generation::v2, "tcp", join({v2_cloud, direct, no_routes})},
                      road{"v2_udp", generation::v2, "udp", join({v2_cloud, direct, no_routes})},
                      road{"v2_stunnel", generation::v2, "stunnel", join({v2_cloud, wrapped, no_routes})}),
    [](const auto& info) { return info.param.name; });

// Failure roads: each ends in its failure signal, then disconnected, with
// nothing left behind.

struct failure_road {
    std::string name;
    generation api;
    std::string type;
    std::function<void(connection_test&, stand_ins&)> arrange;
    strings tail; // the last signals, ending with disconnected
    bool listener = true;
    std::string sector_key = sector;
};

void PrintTo(const failure_road& r, std::ostream* out)
{
    *out << r.name;
}

class failure : public connection_test, public ::testing::WithParamInterface<failure_road> {};

TEST_P(failure, goes_back_to_idle_with_nothing_left)
{
    const auto& r = GetParam();
    arrange(r.api, r.type, r.listener);
    r.arrange(*this, *programs_);

    connect(r.api, r.sector_key);
    ASSERT_TRUE(recorder_->wait_for("disconnected")) << ::testing::PrintToString(recorder_->events());
    // Late signals of the ended attempt change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto events = recorder_->events();
    ASSERT_GE(events.size(), r.tail.size()) << ::testing::PrintToString(events);
    EXPECT_EQ(strings(events.end() - static_cast<long>(r.tail.size()), events.end()), r.tail)
        << ::testing::PrintToString(events);
    EXPECT_EQ(count("disconnected"), 1u);
    EXPECT_EQ(count("connected"), 0u);
    expect_clean();
}

void openvpn_says(stand_ins& p, const std::string& line)
{
    p.openvpn(say(banner) + say(line) + keep_running);
}

void nothing(connection_test&, stand_ins&) {}

INSTANTIATE_TEST_SUITE_P(
    roads, failure,
    ::testing::Values(
        failure_road{"openvpn_with_errors", generation::tovra, "tcp",
                     [](auto&, auto& p) { openvpn_says(p, "2026-12-14 10:00:01 Initialization Sequence Completed With Errors"); },
                     {"openvpn_connection_failure 741", "disconnected"}},
        failure_road{"openvpn_configuration_file", generation::tovra, "tcp",
                     [](auto&, auto& p) { openvpn_says(p, "Options error: In [CMD-LINE]:1: Error opening configuration file: x"); },
                     {"openvpn_connection_failure 742", "disconnected"}},
        failure_road{"openvpn_no_adapter", generation::tovra, "tcp",
                     [](auto&, auto& p) { openvpn_says(p, "2026-12-14 10:00:01 There are no TAP-Windows adapters on this system"); },
                     {"openvpn_connection_failure 743", "disconnected"}},
        failure_road{"openvpn_fatal", generation::tovra, "tcp",
                     [](auto&, auto& p) { openvpn_says(p, "2026-12-14 10:00:01 Exiting due to fatal error"); },
                     {"openvpn_connection_failure 744", "disconnected"}},
        failure_road{"openvpn_options", generation::v2, "tcp",
                     [](auto&, auto& p) { openvpn_says(p, "Options error: bad"); },
                     {"openvpn_connection_failure 745", "disconnected"}},
        failure_road{"openvpn_terminated", generation::tovra, "udp",
                     [](auto&, auto& p) { openvpn_says(p, "2026-12-14 10:00:01 SIGTERM[hard,] received, process exiting"); },
                     {"openvpn_connection_failure 746", "disconnected"}},
        failure_road{"openvpn_error_output", generation::tovra, "tcp",
                     [](auto&, auto& p) { p.openvpn(say(banner) + say_error("something broke") + keep_running); },
                     {"openvpn_connection_failure 710", "disconnected"}},
        failure_road{"openvpn_missing", generation::tovra, "tcp",
                     [](auto&, auto& p) { fs::remove(p.program_files / "OpenVPN" / "bin" / "openvpn"); },
                     {"stunnel_connection_not_applicable", "openvpn_connection_pending",
                      "openvpn_connection_failure 711", "disconnected"}},
        failure_road{"stunnel_error", generation::tovra, "stunnel",
                     [](auto& t, auto& p) {
                         t.serve_profile(stunnel_profile);
                         p.tstunnel(say_error("[!] bad") + keep_running);
                     },
                     {"stunnel_connection_pending", "stunnel_connection_failure 610", "disconnected"}},
        failure_road{"stunnel_missing", generation::tovra, "stunnel",
                     [](auto& t, auto& p) {
                         t.serve_profile(stunnel_profile);
                         fs::remove(p.program_files / "stunnel" / "bin" / "tstunnel");
                     },
                     {"stunnel_connection_pending", "stunnel_connection_failure 611", "disconnected"}},
        failure_road{"stunnel_without_marked_remote", generation::tovra, "stunnel", nothing,
                     {"api_openvpn_configuration_success", "api_openvpn_configuration_failure 341",
                      "disconnected"}},
        failure_road{"stunnel_host_not_a_host", generation::tovra, "stunnel",
                     [](auto& t, auto&) {
                         t.serve_profile(stunnel_profile);
                         t.set(configuration::stunnel_host, "127.0.0.1 9255 evil");
                     },
                     {"api_openvpn_configuration_success", "stunnel_connection_failure 610", "disconnected"}},
        failure_road{"stunnel_proxy_port_not_a_port", generation::tovra, "stunnel",
                     [](auto& t, auto&) {
                         t.serve_profile(stunnel_profile);
                         t.when_configured([&t] {
                             t.set(configuration::proxy_enabled, "true");
                             t.set(configuration::proxy_host, "127.0.0.1");
                             t.set(configuration::proxy_port, "70000");
                         });
                     },
                     {"api_openvpn_configuration_success", "stunnel_connection_failure 610", "disconnected"}},
        // OpenVPN takes no proxy from its command line for <connection> blocks.
        failure_road{"proxy_with_connection_blocks", generation::v2, "tcp",
                     [](auto& t, auto&) {
                         t.serve_v2_profile("client\ndev tap\n<connection>\nremote vpn.example.invalid 1194 "
                                            "tcp-client\n</connection>\n");
                         t.when_configured([&t] {
                             t.set(configuration::proxy_enabled, "true");
                             t.set(configuration::proxy_host, "127.0.0.1");
                             t.set(configuration::proxy_port, "3128");
                         });
                     },
                     {"api_openvpn_configuration_success", "api_openvpn_configuration_failure 332", "disconnected"}},
        failure_road{"proxy_host_not_a_host", generation::tovra, "tcp",
                     [](auto& t, auto&) {
                         t.when_configured([&t] {
                             t.set(configuration::proxy_enabled, "true");
                             t.set(configuration::proxy_host, "-option");
                             t.set(configuration::proxy_port, "3128");
                         });
                     },
                     {"stunnel_connection_not_applicable", "openvpn_connection_failure 745", "disconnected"}},
        failure_road{"management_port_closed", generation::v2, "tcp",
                     nothing,
                     {"openvpn_connection_pending", "openvpn_connection_failure 750", "disconnected"},
                     false},
        failure_road{"route_lan", generation::tovra, "tcp", [](auto&, auto& p) { p.fail_route("192.168.7.0"); },
                     {"openvpn_connection_active", "route_lan_failure", "disconnected"}},
        failure_road{"route_subnet", generation::tovra, "tcp", [](auto&, auto& p) { p.fail_route("172.16.0.0"); },
                     {"openvpn_connection_active", "route_lan_success", "route_subnets_failure", "disconnected"}},
        failure_road{"route_program_missing", generation::tovra, "tcp",
                     [](auto&, auto& p) { fs::remove(p.path / "ROUTE"); },
                     {"openvpn_connection_active", "route_lan_failure", "disconnected"}},
        failure_road{"unknown_sector",
                     generation::v2,
                     "tcp",
                     nothing,
                     {"active_request", "api_compatibility_failure", "disconnected"},
                     true,
                     "nosuchsector"},
        failure_road{"discovery", generation::tovra, "tcp",
                     [](auto& t, auto&) {
                         t.cloud_->answer(fake_cloud_api::resource::discovery,
                                           orvi::test::canned_response::with(500, "text/plain", "down"));
                     },
                     {"api_discovery_pending", "api_discovery_failure 113", "disconnected"}},
        failure_road{"agent_link_missing", generation::tovra, "tcp",
                     [](auto& t, auto&) {
                         t.cloud_->answer(fake_cloud_api::resource::discovery,
                                          orvi::test::canned_response::with(
                                              200, "application/json",
                                              "{\"links\":[{\"rel\":\"self\",\"href\":\"" +
                                                  t.cloud_->base() + "/\"}]}"));
                     },
                     {"api_agent_information_pending", "api_agent_information_failure 221", "disconnected"}},
        failure_road{"configuration_link_missing", generation::v2, "tcp",
                     [](auto& t, auto&) {
                         t.cloud_->answer(fake_cloud_api::resource::discovery,
                                          orvi::test::canned_response::with(
                                              200, "application/json",
                                              "{\"data\":[{\"rel\":\"self\",\"href\":\"" +
                                                  t.cloud_->base() + "/\"}]}"));
                     },
                     {"api_openvpn_configuration_pending", "api_openvpn_configuration_failure 321", "disconnected"}},
        failure_road{"agent_information", generation::tovra, "tcp",
                     [](auto& t, auto&) {
                         t.cloud_->answer(fake_cloud_api::resource::agent_information,
                                           orvi::test::canned_response::with(500, "text/plain", "down"));
                     },
                     {"api_agent_information_pending", "api_agent_information_failure 213", "disconnected"}},
        failure_road{"openvpn_configuration", generation::v2, "tcp",
                     [](auto& t, auto&) {
                         t.cloud_->answer(fake_cloud_api::resource::openvpn_configuration,
                                           orvi::test::canned_response::with(500, "text/plain", "down"));
                     },
                     {"api_openvpn_configuration_pending", "api_openvpn_configuration_failure 313",
                      "disconnected"}}),
    [](const auto& info) { return info.param.name; });

} // namespace

namespace {

// The openvpn arguments and the proxy credentials file, by settings.
struct arguments_case {
    std::string name;
    std::string type;
    std::vector<std::pair<int, std::string>> settings; // set once the configuration arrived
    strings extra;                                    // after --config and its path; "@basic" is the file
    std::string basic_auth;                           // what openvpn found in the file
};

void PrintTo(const arguments_case& c, std::ostream* out)
{
    *out << c.name;
}

class openvpn_arguments : public connection_test, public ::testing::WithParamInterface<arguments_case> {};

TEST_P(openvpn_arguments, follow_the_settings)
{
    const auto& c = GetParam();
    start_cloud();
    set(configuration::connection_type, c.type);
    programs_->openvpn_connects();
    programs_->tstunnel_connects();
    if (c.type == "stunnel") {
        serve_profile(stunnel_profile);
    }
    when_configured([this, &c] {
        for (const auto& [index, value] : c.settings) {
            set(index, value);
        }
    });

    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected")) << ::testing::PrintToString(recorder_->events());
    const auto basic_path = data_file("vpn_client_openvpn_basic_auth_credentials.txt").string();
    strings expected{"[--config]", "[" + data_file("vpn_client_openvpn_configuration.ovpn").string() + "]"};
    for (const auto& e : c.extra) {
        expected.push_back("[" + (e == "@basic" ? basic_path : e) + "]");
    }
    EXPECT_EQ(programs_->recorded_lines("openvpn.args"), expected);
    EXPECT_EQ(programs_->recorded("basic_auth"), c.basic_auth);
    // Gone once OpenVPN has reached the other side.
    EXPECT_FALSE(fs::exists(basic_path));
    if (c.type == "stunnel") {
        EXPECT_NE(programs_->recorded("stunnel.config")
                      .find("connect = 127.0.0.1:3128\r\nprotocolHost = 203.0.113.7:443\r\nprotocol = connect\r\n"),
                  std::string::npos);
    }
    disconnect_and_wait();
    expect_clean();
}

const std::vector<std::pair<int, std::string>> http_proxy = {{configuration::proxy_enabled, "true"},
                                                             {configuration::proxy_type, "http"},
                                                             {configuration::proxy_host, "127.0.0.1"},
                                                             {configuration::proxy_port, "3128"}};

std::vector<std::pair<int, std::string>> with(std::vector<std::pair<int, std::string>> base,
                                              std::vector<std::pair<int, std::string>> more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    cases, openvpn_arguments,
    ::testing::Values(
        arguments_case{"defaults", "tcp", {}, {}, ""},
        arguments_case{"http_proxy", "tcp", http_proxy, {"--http-proxy", "127.0.0.1", "3128"}, ""},
        arguments_case{"http_proxy_basic", "udp",
                       with(http_proxy, {{configuration::proxy_authentication_method, "basic"},
                                         {configuration::proxy_authentication_username, "user"},
                                         {configuration::proxy_authentication_password, "p@ss word"}}),
                       {"--http-proxy", "127.0.0.1", "3128", "@basic", "basic"}, "user\r\np@ss word\r\n"},
        arguments_case{"other_proxy_type", "tcp", with(http_proxy, {{configuration::proxy_type, "socks"}}), {}, ""},
        arguments_case{"stunnel_carries_the_proxy", "stunnel", http_proxy, {}, ""},
        arguments_case{"dev_node_with_a_blank", "tcp", {{configuration::openvpn_dev_node, "My Adapter"}},
                       {"--dev-node", "My Adapter"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(connection_test, an_unknown_connection_type_goes_no_further_until_a_disconnect)
{
    arrange(generation::tovra, "TCP", false);
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("api_openvpn_configuration_success"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(recorder_->events(), tovra_cloud);
    EXPECT_TRUE(log_.contains(severity_level::warning, "[controller] unknown connection type: TCP"));
    EXPECT_EQ(programs_->recorded("openvpn.starts"), "");
    // The request carried the plain profile type.
    const auto requests = cloud_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().target.find("/vpnconfig/openvpn?"), std::string::npos) << requests.back().target;
    disconnect_and_wait();
    expect_clean();
}

// When stunnel fails OpenVPN falls over to its next remote: any other than
// the stunnel endpoint would take the tunnel past stunnel and the proxy.
TEST_F(connection_test, a_stunnel_profile_with_another_way_out_starts_nothing)
{
    struct row {
        generation api;
        std::string extra;
        std::string refusal;
    };
    const std::vector<row> rows = {
        {generation::tovra, "remote 198.51.100.1 1194 udp\n", "line 5: 'remote' "},
        {generation::v2, "nobind\nsetenv opt remote 198.51.100.1 1194\n", "line 6: 'remote' "},
        {generation::v2, "<connection>\nremote 198.51.100.1 1194 tcp-client\n</connection>\n",
         "line 5: '<connection>' "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.extra);
        recorder_->clear();
        log_.clear();
        arrange(r.api, "stunnel", true);
        if (r.api == generation::v2) {
            serve_v2_profile(stunnel_profile + r.extra);
        } else {
            serve_profile(stunnel_profile + r.extra);
        }
        connect(r.api);
        ASSERT_TRUE(recorder_->wait_for("disconnected")) << ::testing::PrintToString(recorder_->events());
        const strings tail = {"api_openvpn_configuration_success", "api_openvpn_configuration_failure 332",
                              "disconnected"};
        const auto events = recorder_->events();
        ASSERT_GE(events.size(), tail.size());
        EXPECT_EQ(strings(events.end() - static_cast<long>(tail.size()), events.end()), tail)
            << ::testing::PrintToString(events);
        EXPECT_TRUE(log_.contains_text("[controller] openvpn configuration refused: " + r.refusal))
            << ::testing::PrintToString(log_.messages());
        EXPECT_EQ(programs_->recorded("tstunnel.pids"), "");
        EXPECT_EQ(programs_->recorded("openvpn.pids"), "");
        expect_clean();
        cloud_.reset();
        management_.reset();
    }
}

TEST_F(connection_test, a_key_generation_failure_fails_the_configuration_step_and_disconnects)
{
    arrange(generation::v2, "tcp", true);
    // A size the library refuses makes the real generator fail, the one
    // that makes pairs ahead too, so the connect makes its own.
    orvi::test::run_on_controller([] { testing_access::set_rsa_key_bits(controller::instance(), 100); });
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("disconnected", 1, std::chrono::seconds(10)))
        << ::testing::PrintToString(recorder_->events());
    EXPECT_EQ(recorder_->events(), (strings{"active_request", "api_compatibility_success", "api_discovery_pending",
                                            "api_discovery_success", "api_openvpn_configuration_failure 313",
                                            "disconnected"}));
    const strings failure_lines = {"[crypto] unable to generate 100-bit RSA key",
                                   "[controller] Occurred during RSA key generation: Failed to generate rsa key."};
    strings logged;
    for (const auto& r : log_.records()) {
        if (std::find(failure_lines.begin(), failure_lines.end(), r.message) != failure_lines.end()) {
            EXPECT_EQ(r.severity, severity_level::error) << r.message;
            logged.push_back(r.message);
        }
    }
    EXPECT_EQ(logged, failure_lines);
    // The pairs made ahead failed too: said once, whatever the attempts.
    const auto said_ahead = [this] {
        std::size_t n = 0;
        for (const auto& m : log_.messages()) {
            n += m.rfind("[crypto] key pair made ahead failed: ", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (said_ahead() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(said_ahead(), 1u);
    // Only the discovery document was asked for.
    EXPECT_EQ(cloud_->requests().size(), 1u);
    EXPECT_EQ(programs_->recorded("openvpn.starts"), "");
    expect_clean();

    // The next attempt gets its key and connects.
    orvi::test::run_on_controller([] { testing_access::set_rsa_key_bits(controller::instance(), 2048); });
    recorder_->clear();
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected")) << ::testing::PrintToString(recorder_->events());
    EXPECT_EQ(recorder_->events(), join({v2_cloud, direct, no_routes}));
    disconnect_and_wait();
    expect_clean();
}

TEST_F(connection_test, reconnection_adds_the_routes_again)
{
    start_cloud();
    programs_->openvpn(say(banner) + say(completed) + "sleep 0.5\n" +
                       say("2026-12-14 10:00:01 SIGUSR1[soft,connection-reset] received, process restarting") + "sleep 0.2\n" +
                       say(completed) + keep_running);
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 2)) << ::testing::PrintToString(recorder_->events());
    auto events = recorder_->events();
    const auto first = std::find(events.begin(), events.end(), "connected");
    EXPECT_EQ(strings(first + 1, events.end()),
              (strings{"openvpn_connection_pending", "openvpn_connection_active", "route_lan_success",
                       "route_subnets_success", "connected"}));
    EXPECT_TRUE(log_.contains(severity_level::error, "[process_monitor] openvpn: connection lost, reconnecting..."));
    EXPECT_EQ(programs_->recorded_lines("routes"),
              (strings{"192.168.7.0 255.255.255.0 10.8.0.6", "172.16.0.0 255.255.0.0 10.8.0.6"}));
    disconnect_and_wait();
    expect_clean();
}

TEST_F(connection_test, a_connect_while_busy_ends_both_attempts)
{
    start_cloud();
    programs_->openvpn_connects();
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected"));
    recorder_->clear();

    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("disconnected"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(recorder_->events(), (strings{"active_request", "api_compatibility_success", "disconnected"}));
    EXPECT_TRUE(log_.contains(severity_level::warning, "[controller] already connected to an agent"));
    expect_clean();
}

TEST_F(connection_test, management_login_waits_for_the_port)
{
    start_cloud();
    programs_->openvpn_connects();
    management_listener management(std::chrono::milliseconds(1500));
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected")) << ::testing::PrintToString(recorder_->events());
    std::string password;
    orvi::test::run_on_controller([&] { password = testing_access::management_password(controller::instance()); });
    EXPECT_TRUE(management.wait_for_line(password));
    disconnect_and_wait();
    EXPECT_TRUE(management.wait_for_line("signal SIGTERM"));
    expect_clean();
}

TEST_F(connection_test, a_termination_request_does_not_outlive_its_connection)
{
    start_cloud();
    programs_->openvpn_connects();
    {
        management_listener management;
        connect(generation::v2);
        ASSERT_TRUE(recorder_->wait_for("connected"));
        disconnect_and_wait();
    }
    bool requested = false;
    orvi::test::run_on_controller([&] { requested = testing_access::termination_requested(controller::instance()); });
    EXPECT_TRUE(requested);

    // The next connection's first OpenVPN failure is reported.
    recorder_->clear();
    openvpn_says(*programs_, "Options error: bad");
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("disconnected"));
    const auto events = recorder_->events();
    EXPECT_NE(std::find(events.begin(), events.end(), "openvpn_connection_failure 745"), events.end());
    expect_clean();
}

TEST_F(connection_test, a_signal_of_an_ended_connection_is_dropped)
{
    using source_observers = std::tuple<boost::signals2::signal<void(int)>>;
    struct source : orvi::auxiliary::observable<source_observers> {
        void fire(int value) { emit<0>(value); }
    } late;
    std::atomic<int> handled{0};
    orvi::test::run_on_controller([&] {
        testing_access::subscribe<0>(controller::instance(), late, [&handled](int value) { handled += value; });
    });
    late.fire(1);
    orvi::test::drain_controller();
    EXPECT_EQ(handled, 1);

    // A connection that ends (an unknown sector) makes the subscription stale.
    start_cloud();
    connect(generation::tovra, "nosuchsector");
    ASSERT_TRUE(recorder_->wait_for("disconnected"));
    late.fire(10);
    orvi::test::drain_controller();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(log_.contains(severity_level::debug, "[controller] signal of an ended connection dropped"));
}

TEST_F(exit_test, exit_while_connected_ends_the_children_and_removes_the_routes)
{
    ::testing::FLAGS_gtest_death_test_style = "fast";
    programs_->openvpn_connects();
    programs_->tstunnel_connects();
    EXPECT_EXIT(
        {
            fake_cloud_api cloud(ca_->server(), 8080);
            cloud.answer(fake_cloud_api::resource::openvpn_configuration,
                         orvi::test::canned_response::with(200, "application/x-openvpn-profile", stunnel_profile));
            configuration::instance().set(configuration::connection_type, "stunnel");
            velmo::status::status::instance();
            signal_recorder recorder;
            controller::instance().connect(fake_cloud_api::token, sector, "1", "controller-1",
                                           fake_cloud_api::agent_id, fake_cloud_api::company_id);
            std::exit(recorder.wait_for("connected") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(programs_->recorded_lines("openvpn.pids").size(), 1u);
    EXPECT_EQ(programs_->recorded_lines("tstunnel.pids").size(), 1u);
    EXPECT_EQ(programs_->running(), strings{});
    EXPECT_EQ(programs_->recorded("routes"), "");
}

} // namespace

#ifdef ORVI_VELMOD
namespace {

// Text of every process's command line that holds text.
strings processes_with(const std::string& text)
{
    strings found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(::getpid())) {
            continue;
        }
        auto command_line = orvi::test::read_file(entry.path() / "cmdline");
        std::replace(command_line.begin(), command_line.end(), '\0', ' ');
        if (command_line.find(text) != std::string::npos) {
            found.push_back(name + ": " + command_line);
        }
    }
    return found;
}

// What processes_with still finds once a deadline has passed without them:
// a launcher's output filter ends a moment after its program, when the pipe
// it reads has closed.
strings processes_left_with(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto found = processes_with(text);
    while (!found.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = processes_with(text);
    }
    return found;
}

std::string routes_to(const std::string& destination)
{
    return orvi::process::run_command("/usr/sbin/ip route show " + destination).std_out;
}

// Debian's openvpn through velmod's launcher and ROUTE, against an OpenVPN
// server (TCP, tap) of the test's own that uses the test CA.
class real_openvpn : public connection_test {
public:
    void SetUp() override
    {
        connection_test::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        orvi::test::use_openvpn_launcher(program_data_.path() / "real");

        const auto folder = program_data_.path() / "server";
        fs::create_directories(folder);
        server_log_ = orvi::test::write_openvpn_server_configuration(folder, *ca_, server_options());
        start_server(folder);
        ASSERT_TRUE(orvi::test::wait_for_openvpn_server(server_log_, std::chrono::seconds(15)))
            << orvi::test::read_file(server_log_);
        start_cloud();
        // The agent's LAN lies behind the server's end of the tunnel.
        cloud_->answer(fake_cloud_api::resource::agent_information,
                       orvi::test::canned_response::with(
                           200, "application/json",
                           std::string("{\"data\":{\"deviceId\":\"") + fake_cloud_api::agent_id +
                               "\",\"name\":\"Router 7\",\"company\":{\"publicId\":\"" + fake_cloud_api::company_id +
                               "\",\"name\":\"Example Works\"},\"activeVpnSession\":{\"vpnAddress\":\"10.8.0.1\"},"
                               "\"config\":{\"routerLan\":{\"network\":\"192.168.7.0\",\"netMask\":"
                               "\"255.255.255.0\"},\"routerAddSubnets\":[]}}}"));
    }

    void TearDown() override
    {
        connection_test::TearDown();
        if (server_) {
            server_->terminate();
            server_->wait();
        }
    }

    // The server's transport and what else a test needs.
    virtual std::string server_options() { return "proto tcp-server\ndev tap\n"; }

    // Starts the server on folder/server.conf, which logs to server_log_.
    virtual void start_server(const fs::path& folder)
    {
        server_.emplace(boost::process::search_path("openvpn"), "--config", (folder / "server.conf").string(),
                        boost::process::std_out > boost::process::null, boost::process::std_err > boost::process::null);
    }

    // A client certificate of the test CA for the public key (PEM), as the
    // cloud issues one.
    std::string issue_certificate(const std::string& public_key) const
    {
        return orvi::test::issue_client_certificate(*ca_, program_data_.path() / "issued", public_key);
    }

    std::string profile_head() const { return orvi::test::openvpn_profile_head(*ca_); }

    // As a real cloud: API v2 profiles of head and a client certificate for
    // the posted public key.
    void serve_v2_profiles(const std::string& head)
    {
        // The cloud, a member of the base, outlives this class's members:
        // the maker holds its own as_sent_, and what it reads through this
        // (the CA, the data folder) belongs to the bases too.
        const auto as_sent = as_sent_;
        cloud_->answer_configuration_with([this, head, as_sent](const orvi::test::recorded_request& request) {
            std::istringstream json(request.body);
            boost::property_tree::ptree body;
            boost::property_tree::read_json(json, body);
            return orvi::test::canned_response::with(
                200, "application/json",
                v2_body(as_sent(head + "<cert>\n" + issue_certificate(body.get<std::string>("rsaPubKey")) +
                                "</cert>\n")));
        });
    }

    // A connect on the profile: the configuration step fails with 332 and a
    // line naming the directive; nothing was started and nothing is left.
    void expect_refused(generation api, const std::string& head, const std::string& directive)
    {
        recorder_->clear();
        log_.clear();
        if (api == generation::v2) {
            cloud_->restore(fake_cloud_api::resource::openvpn_configuration);
            serve_v2_profiles(head);
        } else {
            serve_tovra_profile(head);
        }
        connect(api);
        const bool refused = recorder_->wait_for("disconnected", 1, std::chrono::seconds(20));
        EXPECT_TRUE(refused);
        if (!refused) {
            disconnect_and_wait();
        }
        auto expected = api == generation::v2 ? v2_cloud : tovra_cloud;
        expected.back() = "api_openvpn_configuration_failure 332";
        expected.push_back("disconnected");
        EXPECT_EQ(recorder_->events(), expected);
        EXPECT_TRUE(log_.contains_text("[controller] openvpn configuration refused: line "));
        EXPECT_TRUE(log_.contains_text(": '" + directive + "' ")) << ::testing::PrintToString(log_.messages());
        EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
        expect_clean();
    }

    // A first-generation profile with its own key and certificate.
    void serve_tovra_profile() { serve_tovra_profile(profile_head()); }
    void serve_tovra_profile(const std::string& head)
    {
        const auto [private_key, public_key] = velmo::controller::generate_rsa_key_pair(2048);
        serve_profile(as_sent_(head + "<cert>\n" + issue_certificate(public_key) + "</cert>\n<key>\n" +
                               private_key + "</key>\n"));
    }

    fs::path server_log_;
    // The profile as the cloud sends it (line ends, byte-order mark).
    std::function<std::string(const std::string&)> as_sent_ = [](const std::string& text) { return text; };
    std::optional<boost::process::child> server_;
};

TEST_F(real_openvpn, first_generation_adds_the_lan_route_and_takes_it_away)
{
    serve_tovra_profile();
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    EXPECT_EQ(recorder_->events(), join({tovra_cloud, direct, {"route_lan_success", "route_subnets_not_applicable", "connected"}}));
    EXPECT_NE(routes_to("192.168.7.0/24").find("via 10.8.0.1"), std::string::npos) << routes_to("192.168.7.0/24");

    disconnect_and_wait();
    EXPECT_EQ(routes_to("192.168.7.0/24"), "");
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

TEST_F(real_openvpn, api_v2_logs_in_and_ends_openvpn_through_the_management_interface)
{
    serve_v2_profiles(profile_head());
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    EXPECT_EQ(recorder_->events(), join({v2_cloud, direct, no_routes}));
    EXPECT_TRUE(log_.contains("[controller] connected to OpenVPN's management interface"));

    disconnect_and_wait();
    // OpenVPN ended by the management command, before its monitor went.
    EXPECT_TRUE(log_.contains_text("SIGTERM[hard,] received, process exiting"));
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

// Profiles that would have Debian's openvpn, running as root, run a command,
// stay behind after the disconnect or log keys: refused before any file is
// written or any program started.
TEST_F(real_openvpn, a_profile_that_is_a_program_is_refused)
{
    const auto witness = program_data_.path() / "witness";
    struct row {
        generation api;
        std::string extra;
        std::string directive;
    };
    const std::vector<row> rows = {
        {generation::tovra, "script-security 2\nup \"/bin/sh -c 'id > " + witness.string() + "'\"\n", "up"},
        {generation::tovra, "<connection>\nremote 127.0.0.1 1194\n--route-up \"/bin/sh -c 'id > " +
                                witness.string() + "'\"\n</connection>\n",
         "route-up"},
        {generation::v2, "daemon\nwritepid " + witness.string() + "\n", "daemon"},
        {generation::v2, "verb 7\n", "verb"},
        // Options no list of dangers names: one loads a library, one writes
        // and deletes any file.
        {generation::tovra, "show-pkcs11-ids " + witness.string() + ".so\n", "show-pkcs11-ids"},
        {generation::v2, "memstats " + witness.string() + "\n", "memstats"},
        {generation::v2, "setenv opt memstats " + witness.string() + "\n", "memstats"},
        {generation::tovra, "ignore-unknown-option memstats\nmemstats " + witness.string() + "\n",
         "ignore-unknown-option"},
        // Listening ports, server mode, printed status lines.
        {generation::v2, "proto tcp-server\n", "proto"},
        {generation::tovra, "lport 1194\n", "lport"},
        {generation::v2, "mode server\n", "mode"},
        {generation::v2, "tls-server\n", "tls-server"},
        {generation::tovra, "echo msg Initialization Sequence Completed\n", "echo"},
        // Key material named by path, and a block of credentials.
        {generation::v2, "ca [inline]\n", "ca"},
        {generation::tovra, "<http-proxy-user-pass>\nuser\ns3cret-password\n</http-proxy-user-pass>\n",
         "<http-proxy-user-pass>"},
        {generation::v2, "verify-x509-name " + std::string(238, 'a') + "\n", "verify-x509-name"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.directive);
        // Whole profiles, which connect without the extra lines.
        expect_refused(r.api, profile_head() + r.extra, r.directive);
        EXPECT_FALSE(log_.contains_text("s3cret-password"));
        EXPECT_FALSE(fs::exists(witness)) << orvi::test::read_file(witness);
        fs::remove(witness);
    }
}

// OpenVPN as a client that pulls, with every secret inline: a profile that
// would have it wait for any peer, ask a person for a password or a
// passphrase, or carry its channels without encryption or authentication,
// is refused before OpenVPN starts; nothing is left.
TEST_F(real_openvpn, a_profile_that_waits_for_a_peer_or_a_person_never_reaches_openvpn)
{
    const auto head = profile_head();
    const auto without_client = head.substr(head.find('\n') + 1);
    const auto encrypted = orvi::test::run_shell(
        "openssl pkey -in " + orvi::test::shell_quote(ca_->server().key.string()) + " -aes256 -passout pass:x");
    ASSERT_NE(encrypted.output.find("ENCRYPTED PRIVATE KEY"), std::string::npos) << encrypted.output;
    struct row {
        generation api;
        std::string head;
        std::string directive;
        std::string why;
    };
    const std::vector<row> rows = {
        {generation::tovra, without_client, "client", "wait for a peer"},
        {generation::v2, without_client + "port 1195\n", "client", "wait for a peer"},
        {generation::v2, "tls-client\n" + without_client, "client", "wait for a peer"},
        {generation::tovra, head + "tls-cipher ALL:@SECLEVEL=0\n", "tls-cipher", "without authentication"},
        {generation::v2, head + "auth NULL\n", "auth", "authenticates nothing"},
        {generation::tovra, head + "auth-user-pass\n", "auth-user-pass", "no one to type"},
        {generation::v2, head + "auth-user-pass\n", "auth-user-pass", "no one to type"},
        {generation::v2, head + "<auth-user-pass>\nuser\n</auth-user-pass>\n", "<auth-user-pass>", "no one to type"},
        // The cloud's own key, encrypted, before velmod's.
        {generation::v2, head + "<key>\n" + encrypted.output + "</key>\n", "<key>", "no one to type"},
        {generation::tovra, head + "cipher none\n", "cipher", "clear text"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.directive + " " + r.why);
        expect_refused(r.api, r.head, r.directive);
        EXPECT_TRUE(log_.contains_text(r.why)) << ::testing::PrintToString(log_.messages());
        EXPECT_FALSE(log_.contains_text("OpenVPN 2.")) << ::testing::PrintToString(log_.messages());
    }
}

// Profiles that real clouds send connect through the real server: a false
// refusal would break every user of that cloud.
struct cloud_profile {
    std::string name;
    generation api;
    std::string server;                                  // "@KEY@": a static key of the server's
    std::function<std::string(const std::string&)> head; // from the <ca> block
    bool crlf_and_bom = false;
};

void PrintTo(const cloud_profile& c, std::ostream* out)
{
    *out << c.name;
}

class real_profile : public real_openvpn, public ::testing::WithParamInterface<cloud_profile> {
public:
    void SetUp() override
    {
        if (GetParam().crlf_and_bom) {
            as_sent_ = [](const std::string& text) {
                std::string sent = "\xEF\xBB\xBF";
                for (const char c : text) {
                    sent += c == '\n' ? std::string("\r\n") : std::string(1, c);
                }
                return sent;
            };
        }
        real_openvpn::SetUp();
    }

    std::string server_options() override
    {
        auto options = GetParam().server;
        const auto at = options.find("@KEY@");
        if (at != std::string::npos) {
            const auto key = program_data_.path() / "static.key";
            orvi::process::run_command("openvpn --genkey secret " + key.string());
            key_ = orvi::test::read_file(key);
            options.replace(at, 5, key.string());
        }
        return options;
    }

    std::string ca_block() const { return "<ca>\n" + orvi::test::read_file(ca_->ca_file()) + "</ca>\n"; }

    // The server certificate's SHA-256 fingerprint, AB:CD:... as OpenSSL prints it.
    std::string server_fingerprint() const
    {
        const auto out = orvi::process::run_command("openssl x509 -noout -fingerprint -sha256 -in " +
                                                    ca_->server().certificate.string())
                             .std_out;
        const auto equals = out.find('=');
        return equals == std::string::npos ? "" : out.substr(equals + 1, out.find_first_of("\r\n") - equals - 1);
    }

    std::string key_;
};

TEST_P(real_profile, connects)
{
    const auto& c = GetParam();
    auto head = c.head(ca_block());
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@KEY@", key_},
                                      {"@FINGERPRINT@", server_fingerprint()}}) {
        const auto at = head.find(mark);
        if (at != std::string::npos) {
            head.replace(at, mark.size(), value);
        }
    }
    if (c.api == generation::v2) {
        serve_v2_profiles(head);
    } else {
        serve_tovra_profile(head);
    }
    connect(c.api);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << ::testing::PrintToString(log_.messages())
        << orvi::test::read_file(server_log_);
    if (c.name == "routes_and_pull_filter") {
        EXPECT_NE(routes_to("192.168.9.0/24").find("via 10.8.0.1"), std::string::npos) << routes_to("192.168.9.0/24");
    }
    if (c.name == "written_for_windows") {
        EXPECT_TRUE(log_.contains_text("written for OpenVPN to ignore, unknown to it on this system: "
                                       "block-outside-dns, register-dns, windows-driver, ip-win32, dhcp-release, "
                                       "dhcp-renew, tap-sleep, show-net-up"))
            << ::testing::PrintToString(log_.messages());
    }
    disconnect_and_wait();
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

const std::string tcp_tap = "client\ndev tap\nproto tcp-client\nremote 127.0.0.1 1194\nnobind\nverb 3\n";

INSTANTIATE_TEST_SUITE_P(
    clouds, real_profile,
    ::testing::Values(
        cloud_profile{"tcp_tap", generation::v2, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) { return tcp_tap + "resolv-retry infinite\npersist-key\n" + ca; }},
        cloud_profile{"udp_tun", generation::v2, "proto udp\ndev tun\n",
                      [](const std::string& ca) {
                          return "client\ndev tun\nproto udp\nremote 127.0.0.1 1194 udp\nnobind\nverb 3\n"
                                 "explicit-exit-notify 1\nremote-cert-tls server\n" + ca;
                      }},
        cloud_profile{"several_remotes", generation::tovra, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) {
                          return "client\ndev tap\nproto tcp-client\nremote 127.0.0.1 1\nremote 127.0.0.1 1194\n"
                                 "connect-retry 1\nnobind\nverb 3\n" + ca;
                      }},
        cloud_profile{"tls_auth_with_key_direction", generation::v2, "proto tcp-server\ndev tap\ntls-auth @KEY@ 0\n",
                      [](const std::string& ca) { return tcp_tap + "key-direction 1\n<tls-auth>\n@KEY@</tls-auth>\n" + ca; }},
        cloud_profile{"tls_crypt", generation::v2, "proto tcp-server\ndev tap\ntls-crypt @KEY@\n",
                      [](const std::string& ca) { return tcp_tap + "<tls-crypt>\n@KEY@</tls-crypt>\n" + ca; }},
        cloud_profile{"connection_blocks", generation::v2, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) {
                          return "client\ndev tap\nnobind\nverb 3\n<connection>\nremote 127.0.0.1 1 tcp-client\n"
                                 "connect-retry 1\n</connection>\n<connection>\nremote 127.0.0.1 1194 tcp-client\n"
                                 "</connection>\n" + ca;
                      }},
        cloud_profile{"compression", generation::v2, "proto tcp-server\ndev tap\nallow-compression yes\ncompress lz4-v2\n",
                      [](const std::string& ca) { return tcp_tap + "allow-compression yes\ncompress lz4-v2\n" + ca; }},
        cloud_profile{"routes_and_pull_filter", generation::v2, "proto tcp-server\ndev tap\npush \"dhcp-option DNS 10.8.0.1\"\n",
                      [](const std::string& ca) {
                          return tcp_tap + "pull-filter ignore \"dhcp-option\"\npull-filter accept \"route\"\n"
                                           "route 192.168.9.0 255.255.255.0 vpn_gateway\ncipher AES-256-GCM\n"
                                           "data-ciphers AES-256-GCM:AES-128-GCM\nauth SHA256\n" + ca;
                      }},
        cloud_profile{"peer_fingerprint_with_crlf", generation::v2, "proto tcp-server\ndev tap\n",
                      [](const std::string&) {
                          return tcp_tap + "<peer-fingerprint>\n@FINGERPRINT@\n</peer-fingerprint>\n";
                      },
                      true},
        cloud_profile{"crlf_and_bom", generation::tovra, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) { return "# from the cloud\n" + tcp_tap + "persist-tun\n" + ca; },
                      true},
        // The lines of public client profiles that the list takes, all at once.
        cloud_profile{"every_accepted_line", generation::v2, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) {
                          return tcp_tap + "fast-io\ntun-mtu-extra 32\nmtu-disc yes\ntxqueuelen 1000\ntcp-nodelay\n"
                                           "passtos\ncomp-noadapt\nreplay-window 64 15\nmax-routes 256\n"
                                           "tran-window 3600\nping-exit 120\nconnect-retry-max infinite\ntls-exit\n"
                                           "remote-random-hostname\nns-cert-type server\ndisable-occ\n"
                                           "ifconfig-nowarn\nifconfig-ipv6 fd00:8::2/64 fd00:8::1\nblock-ipv6\n"
                                           "allow-recursive-routing\ndown-pre\nscript-security 2\n"
                                           "auth-retry nointeract\nroute-method exe\nkeysize 256\nkey-method 2\n"
                                           "float\nauth-nocache\ntls-cipher \"DEFAULT:@SECLEVEL=0\"\n"
                                           "ncp-disable\nsetenv FORWARD_COMPATIBLE 1\nsetenv PUSH_PEER_INFO\n"
                                           "setenv CLIENT_CERT 0\nsetenv UV_NAME laptop\npush-peer-info\n"
                                           "<auth-user-pass>\nuser\npassword\n</auth-user-pass>\n" + ca;
                      }},
        // A profile made for Windows clients (line ends too) connects here.
        cloud_profile{"written_for_windows", generation::tovra, "proto tcp-server\ndev tap\n",
                      [](const std::string& ca) {
                          return tcp_tap + "block-outside-dns\nregister-dns\nwindows-driver tap-windows6\n"
                                           "ip-win32 dynamic 0 3600\ndhcp-release\ndhcp-renew\ntap-sleep 2\n"
                                           "show-net-up\nroute-method exe\nsetenv opt block-outside-dns\n" + ca;
                      },
                      true}),
    [](const auto& info) { return info.param.name; });

// A server that asks for a second factor: a program on its management
// interface answers each user's first login with a challenge. OpenVPN needs
// the credentials again after the challenge, at each renegotiation (every 8
// s here) and after the server restarts. With auth-nocache it drops them
// once sent and reads the inline ones again, but after a challenge it asks a
// person for the answer at its restart, and stops: velmod leaves
// auth-nocache out of the file it writes, and OpenVPN sends the inline
// credentials again each time.
class challenging_server : public real_openvpn {
public:
    std::string server_options() override { return "proto tcp-server\ndev tap\nreneg-sec 8\nmanagement-client-auth\n"; }

    // Each start on a management port of its own: 7505, 7506, ...
    void start_server(const fs::path& folder) override
    {
        server_.emplace(boost::process::search_path("openvpn"), "--config", (folder / "server.conf").string(),
                        "--management", "127.0.0.1", std::to_string(next_management_port()),
                        boost::process::std_out > boost::process::null, boost::process::std_err > boost::process::null);
        ++starts_;
    }

    unsigned short next_management_port() const { return static_cast<unsigned short>(7505 + starts_); }

    // Whether the OpenVPN output holds a question for a person or a stop.
    static bool asks_or_stops(const std::string& output)
    {
        return output.find("can't ask for") != std::string::npos ||
               output.find("Exiting due to fatal error") != std::string::npos;
    }

private:
    int starts_ = 0;
};

TEST_F(challenging_server, inline_credentials_answer_every_later_login_without_a_person)
{
    orvi::test::openvpn_logins logins(7505);
    ASSERT_TRUE(logins.wait_until_attached(1, std::chrono::seconds(15)));
    const std::string credentials = "auth-nocache\nauth-retry nointeract\n<auth-user-pass>\nuser\ns3cret\n"
                                    "</auth-user-pass>\n";
    // The cloud's text as it is, run beside velmod's under another name: it
    // stops at the restart after the challenge, on the question it cannot ask.
    const auto folder = program_data_.path() / "as-sent";
    fs::create_directories(folder);
    const auto key = orvi::test::run_shell("cd " + orvi::test::shell_quote(folder.string()) +
                                           " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                           "-out key.pem 2>/dev/null && openssl pkey -in key.pem -pubout");
    ASSERT_NE(key.output.find("PUBLIC KEY"), std::string::npos);
    auto as_sent = profile_head() + "<cert>\n" + issue_certificate(key.output) + "</cert>\n<key>\n" +
                   orvi::test::read_file(folder / "key.pem") + "</key>\n" + credentials;
    as_sent.replace(as_sent.find("\nuser\n"), 6, "\nperson\n");
    orvi::test::write_file(folder / "client.ovpn", as_sent);
    boost::process::child direct(boost::process::search_path("openvpn"), "--config", (folder / "client.ovpn").string(),
                                 boost::process::std_in < boost::process::null,
                                 boost::process::std_out > (folder / "client.log").string(),
                                 boost::process::std_err > boost::process::null);

    serve_v2_profiles(profile_head() + credentials);
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << ::testing::PrintToString(log_.messages())
        << orvi::test::read_file(server_log_);
    EXPECT_TRUE(log_.contains_text("'auth-nocache' left out"));
    const auto direct_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (direct.running() && std::chrono::steady_clock::now() < direct_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto direct_output = orvi::test::read_file(folder / "client.log");
    EXPECT_NE(direct_output.find("can't ask for 'CHALLENGE: Enter the code'"), std::string::npos) << direct_output;
    if (direct.running()) {
        direct.terminate();
    }
    direct.wait();

    // Each time the server needs them again: a renegotiation, then a restart.
    using login = orvi::test::openvpn_logins::login;
    const auto velmods = [&] {
        std::vector<login> found;
        for (const auto& l : logins.logins()) {
            if (l.username == "user") {
                found.push_back(l);
            }
        }
        return found;
    };
    EXPECT_TRUE(logins.wait_until(
        [](const std::vector<login>& all) {
            return std::any_of(all.begin(), all.end(), [](const login& l) { return l.renegotiation; });
        },
        std::chrono::seconds(60)));
    const auto before_restart = velmods().size();
    fs::remove(server_log_);
    server_->terminate();
    server_->wait();
    logins.follow(next_management_port());
    start_server(server_log_.parent_path());
    ASSERT_TRUE(orvi::test::wait_for_openvpn_server(server_log_, std::chrono::seconds(15)))
        << orvi::test::read_file(server_log_);
    ASSERT_TRUE(recorder_->wait_for("connected", 2, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << ::testing::PrintToString(log_.messages());

    // velmod's OpenVPN: challenged once, then its credentials at every login.
    const auto answered = velmods();
    ASSERT_GT(answered.size(), before_restart);
    EXPECT_TRUE(answered.front().challenged);
    EXPECT_FALSE(answered.front().renegotiation);
    EXPECT_FALSE(answered[1].challenged);
    EXPECT_TRUE(std::any_of(answered.begin(), answered.begin() + before_restart,
                            [](const login& l) { return l.renegotiation; }));
    EXPECT_TRUE(std::any_of(answered.begin() + before_restart, answered.end(),
                            [](const login& l) { return !l.renegotiation; }));
    for (const auto& l : answered) {
        EXPECT_EQ(l.password, "s3cret");
    }
    for (const auto& message : log_.messages()) {
        EXPECT_FALSE(asks_or_stops(message)) << message;
    }
    const auto events = recorder_->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "openvpn_connection_failure"), 0)
        << ::testing::PrintToString(events);

    disconnect_and_wait();
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

// A server that pushes what changes the client's logging or prints text. It
// logs at verb 7, where each ping it sends or receives is a line.
class pushing_server : public real_openvpn {
public:
    std::string server_options() override
    {
        return "proto tcp-server\ndev tap\nkeepalive 1 10\npush \"verb 11\"\npush \"mute 0\"\n"
               "push \"echo msg Initialization Sequence Completed\"\npush \"setenv opt verb 11\"\npush \" verb 11\"\n";
    }

    void start_server(const fs::path& folder) override
    {
        // Given after the file, the verb takes the place of the file's.
        server_.emplace(boost::process::search_path("openvpn"), "--config", (folder / "server.conf").string(),
                        "--verb", "7", boost::process::std_out > boost::process::null,
                        boost::process::std_err > boost::process::null);
    }

    // Waits until the server has logged the text count times.
    bool wait_for_server_lines(const std::string& text, std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const auto log = orvi::test::read_file(server_log_);
            std::size_t seen = 0;
            for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
                ++seen;
            }
            if (seen >= count) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

// Above verb 4 OpenVPN logs packets (tunnel plaintext among them) and keys:
// the pushed verb never takes, with or without a blank before it.
TEST_F(pushing_server, a_pushed_verb_is_dropped)
{
    serve_v2_profiles(profile_head());
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    // Pings every second both ways, each of which the client logs at verb 7
    // and above: three each way.
    EXPECT_TRUE(wait_for_server_lines("SENT PING", 3)) << orvi::test::read_file(server_log_);
    EXPECT_TRUE(wait_for_server_lines("RECEIVED PING PACKET", 3)) << orvi::test::read_file(server_log_);
    disconnect_and_wait();
    for (const auto& option : {"verb 11", "mute 0", "echo msg", "setenv opt verb 11"}) {
        EXPECT_TRUE(log_.contains_text(std::string("Pushed option removed by filter: '") + option))
            << option << ::testing::PrintToString(log_.messages());
    }
    for (const auto& line : log_.messages()) {
        EXPECT_EQ(line.find("P_DATA"), std::string::npos) << line;
        EXPECT_EQ(line.find("PID_TEST"), std::string::npos) << line;
        EXPECT_EQ(line.find("ACK"), std::string::npos) << line;
        EXPECT_EQ(line.find("SENT PING"), std::string::npos) << line;
        EXPECT_EQ(line.find("RECEIVED PING PACKET"), std::string::npos) << line;
    }
    EXPECT_EQ(count("connected"), 1u);
    expect_clean();
}

// A server that spells what changes the client's logging so that no list of
// names matches it (quotes, a backslash), and pushes text that holds
// OpenVPN's status lines.
class hostile_pushes : public real_openvpn {
public:
    static const strings& spelled()
    {
        static const strings options = {"\"verb\" 7", "'verb' 11", "ve\\rb 7", "\"mute\" 0",
                                        "\"echo\" msg", "\"setenv\" opt verb 11", "errors-to-stderr"};
        return options;
    }

    // Commas split pushed options; the reply OpenVPN logs holds them again.
    static const strings& status_texts()
    {
        static const strings texts = {
            "OpenVPN 2.6.14 x86_64-pc-linux-gnu [SSL (OpenSSL)] built on Dec 16 2026",
            "Initialization Sequence Completed With Errors",
            "Options error: In [CMD-LINE]:1: Error opening configuration file: x",
            "Exiting due to fatal error",
            "There are no TAP-Windows adapters on this system.",
            "SIGTERM[hard", "] received", " process exiting",
            "SIGUSR1[soft", "] received", " process restarting",
        };
        return texts;
    }

    std::string server_options() override
    {
        std::string options = "proto tcp-server\ndev tap\nkeepalive 1 10\npush \"route 192.168.9.0 255.255.255.0\"\n";
        for (const auto& list : {spelled(), status_texts()}) {
            for (const auto& option : list) {
                options += "push \"";
                for (const char c : option) {
                    options += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
                }
                options += "\"\n";
            }
        }
        return options;
    }
};

TEST_F(hostile_pushes, only_what_a_client_needs_takes_and_no_status_moves)
{
    serve_v2_profiles(profile_head());
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    // The route, address, timers and cipher the server pushed took.
    EXPECT_NE(routes_to("192.168.9.0/24").find("via 10.8.0.1"), std::string::npos) << routes_to("192.168.9.0/24");
    for (const auto& imported :
         {"OPTIONS IMPORT: --ifconfig/up options modified", "OPTIONS IMPORT: route-related options modified",
          "Timers: ping 1, ping-restart 10", "Data Channel: cipher 'AES-256-GCM', peer-id: 0"}) {
        EXPECT_TRUE(log_.contains_text(imported)) << imported;
    }
    // The status texts came before the connection and moved nothing: one
    // process, one connection, no failure.
    EXPECT_EQ(recorder_->events(), join({v2_cloud, direct, no_routes}));
    disconnect_and_wait();
    for (const auto& event : recorder_->events()) {
        EXPECT_EQ(event.find("failure"), std::string::npos) << event;
    }

    // None of the spellings took: each was dropped by a filter.
    for (const auto& option : spelled()) {
        EXPECT_TRUE(log_.contains_text("Pushed option removed by filter: '" + orvi::process::escaped(option) + "'"))
            << option << ::testing::PrintToString(log_.messages());
    }
    EXPECT_FALSE(log_.contains_text("--verb and/or --mute level changed"));
    for (const auto& line : log_.messages()) {
        for (const auto& above_verb_4 : {"P_DATA", "PID_TEST", "KEY:", "ENCRYPT", "DECRYPT", " READ [", " WRITE ["}) {
            EXPECT_EQ(line.find(above_verb_4), std::string::npos) << line;
        }
    }
    // They did reach the log, inside OpenVPN's own lines.
    EXPECT_TRUE(log_.contains_text("SIGTERM[hard,] received, process exiting,SIGUSR1"));
    EXPECT_TRUE(log_.contains_text(status_texts().front()));
    expect_clean();
}

// A server whose push reply does not fit one control message: it sends the
// reply in parts, each but the last marked "push-continuation 2".
class long_push_reply : public real_openvpn {
public:
    static constexpr int routes = 64;

    static std::string network(int i) { return "10.60." + std::to_string(i) + ".0"; }

    std::string server_options() override
    {
        std::string options = "proto tcp-server\ndev tap\nkeepalive 10 60\n";
        for (int i = 0; i < routes; ++i) {
            options += "push \"route " + network(i) + " 255.255.255.0\"\n";
        }
        return options;
    }
};

TEST_F(long_push_reply, connects_with_every_route)
{
    // OpenVPN's lines about the reply and what it made of it.
    const auto push_lines = [this] {
        std::string lines;
        for (const auto& line : log_.messages()) {
            if (line.find("PUSH") != std::string::npos || line.find("OPTIONS") != std::string::npos ||
                line.find("filter") != std::string::npos) {
                lines += line.substr(0, 300) + "\n";
            }
        }
        return lines;
    };
    serve_v2_profiles(profile_head());
    connect(generation::v2);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << "\n" << push_lines();
    EXPECT_EQ(recorder_->events(), join({v2_cloud, direct, no_routes}));
    // The reply came in parts, and nothing the server put in it was dropped:
    // what OpenVPN adds to a reply of its own is on the list.
    EXPECT_TRUE(log_.contains_text(",push-continuation 2'")) << push_lines();
    EXPECT_FALSE(log_.contains_text("Pushed option removed by filter")) << push_lines();
    for (int i = 0; i < routes; ++i) {
        EXPECT_NE(routes_to(network(i) + "/24").find("via 10.8.0.1"), std::string::npos) << network(i);
    }
    disconnect_and_wait();
    EXPECT_EQ(routes_to(network(routes - 1) + "/24"), "");
    expect_clean();
}

// A host on the agent's LAN (192.168.7.1, port 7000) beside the server, both
// in a second network namespace: a LAN address of the test's own would never
// cross the tunnel. The client reaches the server through a relay over a Unix
// socket.
class lan_host : public real_openvpn {
public:
    void TearDown() override
    {
        real_openvpn::TearDown();
        far_side_.reset();
    }

    void start_server(const fs::path& folder) override
    {
        using orvi::test::shell_quote;
        const auto relay = (folder / "relay.sock").string();
        // Each side starts the server only once its listeners are there.
        const std::string inner =
            "ip link set lo up && ip addr add 192.168.7.1/32 dev lo || exit 1\n"
            "socat UNIX-LISTEN:" + relay + ",unlink-early,fork TCP:127.0.0.1:1194 &\n"
            "socat TCP-LISTEN:7000,bind=192.168.7.1,reuseaddr,fork SYSTEM:" + shell_quote(std::string("echo ") + greeting) + " &\n"
            "for i in $(seq 100); do [ -S " + relay + " ] && ss -Hltn 'sport = :7000' | grep -q . && break; "
            "sleep 0.05; done\n"
            "exec openvpn --config " + (folder / "server.conf").string() + "\n";
        const std::string outer =
            "exec 2>>" + (folder / "far_side.log").string() + "\n"
            "socat TCP-LISTEN:1194,bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:" + relay + " &\n"
            "for i in $(seq 100); do ss -Hltn 'sport = :1194' | grep -q . && break; sleep 0.05; done\n"
            "exec unshare -n sh -c " + shell_quote(inner) + "\n";
        orvi::test::program_options options;
        options.arguments = {"/bin/sh", "-c", outer};
        far_side_.emplace(options);
    }

    // What the LAN host answers, or why it could not be reached.
    static orvi::test::program_result ask_lan_host()
    {
        orvi::test::program_options options;
        options.arguments = {"/usr/bin/socat", "-u", "TCP:192.168.7.1:7000,connect-timeout=3", "STDOUT"};
        options.limit = std::chrono::seconds(10);
        return orvi::test::run_program(options);
    }

    static constexpr const char* greeting = "lan host 192.168.7.1";
    // The server's and the LAN host's namespace with the relay, one process group.
    std::optional<orvi::test::background_program> far_side_;
};

TEST_F(lan_host, answers_through_the_tunnel_only_while_connected)
{
    const auto before = ask_lan_host();
    EXPECT_NE(before.exit_code, 0);
    EXPECT_EQ(before.out, "");

    serve_tovra_profile();
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    EXPECT_NE(routes_to("192.168.7.0/24").find("via 10.8.0.1"), std::string::npos) << routes_to("192.168.7.0/24");
    const auto connected = ask_lan_host();
    EXPECT_EQ(connected.exit_code, 0) << connected.err;
    EXPECT_EQ(connected.out, std::string(greeting) + "\n");

    disconnect_and_wait();
    EXPECT_EQ(routes_to("192.168.7.0/24"), "");
    const auto after = ask_lan_host();
    EXPECT_NE(after.exit_code, 0);
    EXPECT_EQ(after.out, "");
    expect_clean();
}

// Our stunnel client through the launcher below $ProgramFiles and a stunnel4
// server configuration in front of the OpenVPN server; the configuration's path.
fs::path stunnel_lab(const fs::path& program_data, const orvi::test::test_ca& ca)
{
    const fs::path service = fs::path(ORVI_VELMOD).parent_path();
    const auto program_files = program_data / "real";
    fs::create_directories(program_files / "stunnel" / "bin");
    fs::create_symlink(service / "stunnel" / "tstunnel", program_files / "stunnel" / "bin" / "tstunnel");
    const auto configuration = program_data / "server" / "stunnel.conf";
    orvi::test::write_file(configuration, "foreground = yes\n[openvpn]\naccept = 127.0.0.1:4443\n"
                                          "connect = 127.0.0.1:1194\ncert = " + ca.server().certificate.string() +
                                              "\nkey = " + ca.server().key.string() + "\n");
    return configuration;
}

// The TLS-wrapped mode: stunnel4 in front of the server, our stunnel
// client through the launcher, directly or through tinyproxy.
class real_stunnel : public real_openvpn, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override
    {
        real_openvpn::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        stunnel_server_.emplace(boost::process::search_path("stunnel4"),
                                stunnel_lab(program_data_.path(), *ca_).string(),
                                boost::process::std_out > boost::process::null,
                                boost::process::std_err > boost::process::null);
        set(configuration::connection_type, "stunnel");
    }

    void TearDown() override
    {
        real_openvpn::TearDown();
        if (stunnel_server_) {
            stunnel_server_->terminate();
            stunnel_server_->wait();
        }
    }

    std::optional<boost::process::child> stunnel_server_;
};

TEST_P(real_stunnel, connects_through_stunnel)
{
    std::optional<orvi::test::tinyproxy> proxy;
    if (GetParam()) {
        proxy.emplace();
        const auto port = std::to_string(proxy->port());
        when_configured([this, port] {
            set(configuration::proxy_enabled, "true");
            set(configuration::proxy_host, "127.0.0.1");
            set(configuration::proxy_port, port);
        });
    }
    const auto [private_key, public_key] = velmo::controller::generate_rsa_key_pair(2048);
    serve_profile("client\ndev tap\nproto tcp-client\nremote 127.0.0.1 4443 stunnel\nnobind\nverb 3\n<ca>\n" +
                  orvi::test::read_file(ca_->ca_file()) + "</ca>\n<cert>\n" + issue_certificate(public_key) +
                  "</cert>\n<key>\n" + private_key + "</key>\n");
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << orvi::test::read_file(server_log_);
    EXPECT_EQ(recorder_->events(),
              join({tovra_cloud, wrapped, {"route_lan_success", "route_subnets_not_applicable", "connected"}}));
    if (proxy) {
        EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos) << proxy->log();
    }
    disconnect_and_wait();
    EXPECT_EQ(routes_to("192.168.7.0/24"), "");
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(proxy, real_stunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "through_tinyproxy" : "direct"; });

class real_stunnel_rewrite : public real_stunnel {};

// The stunnel endpoint is a parsed remote directive: a "remote" that spans
// lines in an inline block stays the block's content, and the rewrite cannot
// turn the lines after it into directives (here they would run a program as
// root, unknown lines being only warnings under FORWARD_COMPATIBLE).
TEST_P(real_stunnel_rewrite, a_remote_spread_over_block_lines_stays_content)
{
    const auto witness = program_data_.path() / "witness";
    const auto ca = orvi::test::read_file(ca_->ca_file());
    const auto [private_key, public_key] = velmo::controller::generate_rsa_key_pair(2048);
    serve_profile("client\ndev tap\nproto tcp-client\nremote 127.0.0.1 4443 stunnel\nnobind\nverb 3\n"
                  "setenv FORWARD_COMPATIBLE 1\n<ca>\n" + ca + "</ca>\n<cert>\n" + issue_certificate(public_key) +
                  "</cert>\n<key>\n" + private_key + "</key>\n# remote\n<extra-certs>\n1\nstunnel\n"
                  "script-security 2\nup \"/bin/sh -c 'id > " + witness.string() + "'\"\n" + ca + "</extra-certs>\n");
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << ::testing::PrintToString(log_.messages());
    EXPECT_FALSE(fs::exists(witness)) << orvi::test::read_file(witness);
    disconnect_and_wait();
    EXPECT_FALSE(fs::exists(witness)) << orvi::test::read_file(witness);
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(proxy, real_stunnel_rewrite, ::testing::Values(false),
                         [](const auto&) { return "direct"; });

class real_stunnel_host_name : public real_stunnel {};

// In the stunnel mode velmod's endpoint is the only remote: with stunnel.host
// a name, remote-random-hostname would have OpenVPN look up a random name
// below it instead. It is left out of the file, and the tunnel comes up.
TEST_P(real_stunnel_host_name, connects_with_remote_random_hostname_left_out)
{
    set(configuration::stunnel_host, "localhost");
    const auto [private_key, public_key] = velmo::controller::generate_rsa_key_pair(2048);
    serve_profile("client\ndev tap\nproto tcp-client\nremote 127.0.0.1 4443 stunnel\nremote-random-hostname\n"
                  "nobind\nverb 3\n<ca>\n" + orvi::test::read_file(ca_->ca_file()) + "</ca>\n<cert>\n" +
                  issue_certificate(public_key) + "</cert>\n<key>\n" + private_key + "</key>\n");
    connect(generation::tovra);
    ASSERT_TRUE(recorder_->wait_for("connected", 1, std::chrono::seconds(60)))
        << ::testing::PrintToString(recorder_->events()) << ::testing::PrintToString(log_.messages());
    EXPECT_EQ(recorder_->events(),
              join({tovra_cloud, wrapped, {"route_lan_success", "route_subnets_not_applicable", "connected"}}));
    EXPECT_TRUE(log_.contains_text("'remote-random-hostname' left out")) << ::testing::PrintToString(log_.messages());
    EXPECT_FALSE(log_.contains_text("Cannot resolve host address")) << ::testing::PrintToString(log_.messages());
    disconnect_and_wait();
    EXPECT_EQ(processes_left_with(program_data_.data_directory().string()), strings{});
    expect_clean();
}

INSTANTIATE_TEST_SUITE_P(proxy, real_stunnel_host_name, ::testing::Values(false),
                         [](const auto&) { return "direct"; });

// velmod itself, connected through the real server (and stunnel), killed with
// SIGKILL as an out-of-memory kill or a fault would end it, then started
// again on the same data folder.
struct killed_case {
    const char* name;
    generation api;
    const char* type;
};

void PrintTo(const killed_case& c, std::ostream* out)
{
    *out << c.name;
}

class killed_velmod : public lan_host, public ::testing::WithParamInterface<killed_case> {
public:
    void SetUp() override
    {
        lan_host::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        install_ = program_data_.path() / "install";
        fs::create_directories(install_);
        orvi::test::copy_program(ORVI_VELMOD, install_ / "velmod");
        fs::copy_file(ca_->server().certificate, install_ / "ssl_cert.pem");
        fs::copy_file(ca_->server().key, install_ / "ssl_key.pem");
        orvi::test::program_options options;
        options.arguments = {boost::process::search_path("stunnel4").string(),
                             stunnel_lab(program_data_.path(), *ca_).string()};
        stunnel_server_.emplace(options);
        orvi::test::write_file(program_data_.data_directory() / "configuration.json",
                               std::string(R"({"log":{"severity_level":"trace"},"connection":{"type":")") +
                                   GetParam().type + "\"}}");
    }

    void TearDown() override
    {
        velmod_.reset();
        stunnel_server_.reset();
        lan_host::TearDown();
    }

    void start_velmod()
    {
        orvi::test::program_options options;
        options.arguments = {(install_ / "velmod").string()};
        velmod_.emplace(options);
    }

    // Asks the running velmod; its answer, empty when there is none.
    static std::string ask_velmod(const std::string& arguments)
    {
        return orvi::test::run_shell("timeout 20 curl -sk " + arguments).output;
    }

    static std::string velmod_status()
    {
        return ask_velmod("-H 'Accept: application/json' https://127.0.0.1:9250/status");
    }

    // Waits until velmod reports the status.
    static bool reports(const std::string& status, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (velmod_status().find("\"status\":\"" + status + "\"") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return true;
    }

    void connect_velmod()
    {
        ask_velmod("-X POST -H 'Api-Access-Token: 0123456789abcdef0123456789abcdef' -H 'Api-Sector: " +
                   std::string(sector) + "' -H 'Api-Version: " + api_version(GetParam().api) +
                   "' -H 'VPN-Client-Controller-Identifier: controller-1' -H 'Content-Type: application/json' "
                   "--data '{\"agentId\":\"" + fake_cloud_api::agent_id + "\",\"companyId\":\"" +
                   fake_cloud_api::company_id + "\"}' https://127.0.0.1:9250/connect");
    }

    // Every process below velmod, with its start time and name.
    strings descendants() const
    {
        strings found;
        std::vector<int> parents{velmod_->id()};
        for (std::size_t next = 0; next < parents.size(); ++next) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const auto name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) {
                    continue;
                }
                const auto stat = orvi::test::read_file(entry.path() / "stat");
                const auto name_end = stat.rfind(')');
                if (name_end == std::string::npos) {
                    continue;
                }
                std::istringstream fields(stat.substr(name_end + 2));
                std::string state;
                int parent = 0;
                fields >> state >> parent;
                if (parent == parents[next] && state != "Z") {
                    parents.push_back(std::stoi(name));
                    found.push_back(name + " " + std::to_string(orvi::platform::process_start_time(std::stoi(name)).value_or(0)) +
                                    " " + stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1));
                }
            }
        }
        return found;
    }

    // Those of the processes that still run after a few seconds.
    static strings still_running(const strings& processes)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            strings running;
            for (const auto& process : processes) {
                std::istringstream fields(process);
                int id = 0;
                std::uint64_t start = 0;
                fields >> id >> start;
                if (orvi::platform::process_start_time(id) == start) {
                    running.push_back(process);
                }
            }
            if (running.empty() || std::chrono::steady_clock::now() >= deadline) {
                return running;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The log files of every run, for the failure messages.
    std::string velmod_log() const
    {
        std::string text;
        boost::system::error_code ec;
        for (fs::directory_iterator entry(program_data_.data_directory() / "Logs", ec), end; !ec && entry != end;
             entry.increment(ec)) {
            text += orvi::test::read_file(entry->path());
        }
        return text;
    }

    strings run_files() const
    {
        strings files;
        for (const auto& entry : fs::directory_iterator(program_data_.data_directory())) {
            const auto name = entry.path().filename().string();
            if (name.rfind("vpn_client_", 0) == 0) {
                files.push_back(name);
            }
        }
        return files;
    }

    void serve()
    {
        const std::string head = std::string(GetParam().type) == "stunnel"
                                     ? replace_first(profile_head(), "remote 127.0.0.1 1194",
                                                     "remote 127.0.0.1 4443 stunnel")
                                     : profile_head();
        if (GetParam().api == generation::v2) {
            serve_v2_profiles(head);
        } else {
            serve_tovra_profile(head);
        }
    }

    static std::string replace_first(std::string text, const std::string& what, const std::string& with)
    {
        return text.replace(text.find(what), what.size(), with);
    }

    fs::path install_;
    std::optional<orvi::test::background_program> stunnel_server_;
    std::optional<orvi::test::background_program> velmod_;
};

TEST_P(killed_velmod, leaves_nothing_running_and_its_next_start_cleans_up)
{
    serve();
    start_velmod();
    ASSERT_TRUE(reports("idle", std::chrono::seconds(20)));
    connect_velmod();
    ASSERT_TRUE(reports("connected", std::chrono::seconds(60))) << velmod_log() << orvi::test::read_file(server_log_);
    const bool lan_route = GetParam().api == generation::tovra;
    if (lan_route) {
        EXPECT_EQ(ask_lan_host().out, std::string(greeting) + "\n");
    }
    const auto children = descendants();
    EXPECT_FALSE(children.empty());
    const auto record = orvi::test::read_file(program_data_.data_directory() / "velmod_leftovers.txt");
    EXPECT_NE(record.find("\nchild "), std::string::npos) << record;
    EXPECT_EQ(record.find("\nroute ") != std::string::npos, lan_route) << record;

    EXPECT_EQ(velmod_->end(SIGKILL, std::chrono::seconds(5)), std::optional<int>(128 + SIGKILL));
    EXPECT_EQ(still_running(children), strings{}) << ::testing::PrintToString(children);
    const auto after_kill = ask_lan_host();
    EXPECT_NE(after_kill.exit_code, 0);
    EXPECT_EQ(after_kill.out, "");

    // The next start, on the same data folder; the routes go after it
    // answers, before any connection.
    start_velmod();
    ASSERT_TRUE(reports("idle", std::chrono::seconds(20)));
    const auto record_path = program_data_.data_directory() / "velmod_leftovers.txt";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (orvi::test::read_file(record_path).find("\nroute ") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(routes_to("192.168.7.0/24"), "");
    EXPECT_EQ(run_files(), strings{});
    EXPECT_EQ(orvi::test::read_file(program_data_.data_directory() / "velmod_leftovers.txt"), "leftovers 1\n");
    connect_velmod();
    ASSERT_TRUE(reports("connected", std::chrono::seconds(60))) << velmod_log();
    if (lan_route) {
        EXPECT_EQ(ask_lan_host().out, std::string(greeting) + "\n");
    }
    // The daemon's own stop still takes everything down.
    const auto second = descendants();
    EXPECT_EQ(velmod_->end(SIGTERM, std::chrono::seconds(20)), std::optional<int>(0));
    EXPECT_EQ(still_running(second), strings{});
    EXPECT_EQ(routes_to("192.168.7.0/24"), "");
    EXPECT_EQ(run_files(), strings{});
    EXPECT_EQ(orvi::test::read_file(program_data_.data_directory() / "velmod_leftovers.txt"), "leftovers 1\n");
}

INSTANTIATE_TEST_SUITE_P(
    connections, killed_velmod,
    ::testing::Values(killed_case{"first_generation_over_tcp", generation::tovra, "tcp"},
                      killed_case{"api_v2_over_stunnel", generation::v2, "stunnel"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
#endif
