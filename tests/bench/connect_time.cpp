// Connect-time client of scripts/bench-connect.sh; not a test.
//
//   connect_time ATTEMPTS
//     in a network namespace of its own: the test CA, Debian's openvpn as the
//     server, the fake cloud on localhost:8080 and the controller in this
//     process, starting openvpn through the build's launcher. Runs ATTEMPTS
//     rounds of three connects, each after a pause and followed by a
//     disconnect: API v2 with the key pair made ahead ("v2", the pause lasting
//     until the pair waits), API v2 with each connect
//     making its own ("v2-no-pool"; the two alternate which goes first) and
//     the first generation ("tovra"). Prints one line per connect:
//       kind total_us cloud_us openvpn_us own_us step_us
//     total from the connect call to the "connected to agent" line, cloud the
//     time from each request's pending line to its received line, openvpn
//     from the "openvpn connection pending" line to OpenVPN's "Initialization
//     Sequence Completed", own what is left: velmod's own share; step the
//     part of it from the answer before the OpenVPN-configuration request
//     to that request's pending line (on API v2 the key pair). With
//     CONNECT_TIME_LINES set, every connect's log lines go to standard error
//     with their time since the connect call.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/trivial.hpp>
#include <boost/process/child.hpp>
#include <boost/process/io.hpp>
#include <boost/process/search_path.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "tests/support/controller_access.hpp"
#include "tests/support/fake_cloud_api.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/openvpn_lab.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/test_ca.hpp"
#include "vpn_client/controller/controller.hpp"
#include "vpn_client/controller/key_pair.hpp"
#include "vpn_client/status/status.hpp"

namespace {

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;
using orvi::test::fake_cloud_api;
using velmo::controller::controller;
using velmo::controller::testing_access;

// Every log line's message with the time it was logged (lines are logged on
// the thread that makes them, synchronously).
class timed_lines : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
public:
    struct line {
        clock_type::time_point at;
        std::string text;
    };

    void consume(const boost::log::record_view& record)
    {
        const auto at = clock_type::now();
        const auto message = boost::log::extract<std::string>("Message", record);
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({at, message ? *message : std::string()});
    }

    std::vector<line> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(lines_);
    }

private:
    std::mutex mutex_;
    std::vector<line> lines_;
};

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The first line at or after from that starts with prefix (or holds it).
const timed_lines::line* find(const std::vector<timed_lines::line>& lines, std::size_t& from, const std::string& text,
                              bool anywhere = false)
{
    for (; from < lines.size(); ++from) {
        const auto& l = lines[from];
        if (anywhere ? l.text.find(text) != std::string::npos : starts_with(l.text, text)) {
            return &l;
        }
    }
    return nullptr;
}

long long microseconds(clock_type::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

enum class kind { v2, v2_no_pool, tovra };

const char* name(kind k)
{
    return k == kind::v2 ? "v2" : k == kind::v2_no_pool ? "v2-no-pool" : "tovra";
}

class lab {
public:
    lab()
    {
        ca_.trust();
        orvi::test::use_openvpn_launcher(program_data_.path() / "real");
        fs::create_directories(program_data_.data_directory());

        const auto folder = program_data_.path() / "server";
        fs::create_directories(folder);
        const auto log = orvi::test::write_openvpn_server_configuration(folder, ca_);
        server_.emplace(boost::process::search_path("openvpn"), "--config", (folder / "server.conf").string(),
                        boost::process::std_out > boost::process::null, boost::process::std_err > boost::process::null);
        if (!orvi::test::wait_for_openvpn_server(log, std::chrono::seconds(15))) {
            throw std::runtime_error("the OpenVPN server did not start: " + orvi::test::read_file(log));
        }

        // As a real cloud: API v2 profiles with a certificate for the posted
        // key; first-generation profiles with a key of their own.
        const auto head = orvi::test::openvpn_profile_head(ca_);
        const auto issued = program_data_.path() / "issued";
        const auto own = velmo::controller::generate_rsa_key_pair(2048);
        const auto tovra = head + "<cert>\n" + orvi::test::issue_client_certificate(ca_, issued, own.public_pem) +
                           "</cert>\n<key>\n" + own.private_pem + "</key>\n";
        cloud_.emplace(ca_.server(), 8080);
        cloud_->answer_configuration_with([this, head, issued, tovra](const orvi::test::recorded_request& request) {
            if (request.target.find("/api/v2/") == std::string::npos) {
                return orvi::test::canned_response::with(200, "application/x-openvpn-profile", tovra);
            }
            std::istringstream json(request.body);
            boost::property_tree::ptree body;
            boost::property_tree::read_json(json, body);
            const auto certificate =
                orvi::test::issue_client_certificate(ca_, issued, body.get<std::string>("rsaPubKey"));
            return orvi::test::canned_response::with(
                200, "application/json",
                orvi::test::v2_configuration_body(head + "<cert>\n" + certificate + "</cert>\n"));
        });
    }

    ~lab()
    {
        if (server_) {
            server_->terminate();
            server_->wait();
        }
    }

private:
    orvi::test::temporary_program_data program_data_;
    orvi::test::test_ca ca_;
    std::optional<orvi::test::fake_cloud_api> cloud_;
    std::optional<boost::process::child> server_;
};

// One connect and its disconnect; the figures from its log lines.
void attempt(kind k, timed_lines& lines)
{
    auto& c = controller::instance();
    orvi::test::run_on_controller([k] {
        if (k == kind::v2_no_pool) {
            testing_access::drop_key_pool(controller::instance());
        } else {
            testing_access::set_rsa_key_bits(controller::instance(), 2048);
        }
    });
    // A pause, as between connects; with the pool, until its pair waits (at
    // the lowest priority on a busy machine that can take seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto waited = clock_type::now() + std::chrono::seconds(60);
    bool ready = k == kind::v2_no_pool;
    while (!ready && clock_type::now() < waited) {
        orvi::test::run_on_controller([&] { ready = testing_access::key_pair_ready(controller::instance()); });
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    lines.take();
    const auto start = clock_type::now();
    c.connect(fake_cloud_api::token, "devsec318402", k == kind::tovra ? "1" : "2", "controller-1",
              fake_cloud_api::agent_id, fake_cloud_api::company_id);
    std::vector<timed_lines::line> seen;
    const timed_lines::line* connected = nullptr;
    const auto deadline = start + std::chrono::seconds(60);
    while (!connected && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto more = lines.take();
        seen.insert(seen.end(), more.begin(), more.end());
        std::size_t at = 0;
        connected = find(seen, at, "[controller] connected to agent");
        if (!connected) {
            at = 0;
            if (find(seen, at, "[controller] disconnecting from agent")) {
                break;
            }
        }
    }
    if (!connected) {
        for (const auto& l : seen) {
            std::cerr << l.text << '\n';
        }
        throw std::runtime_error(std::string(name(k)) + ": no connection");
    }
    const std::string prefix = k == kind::tovra ? "[controller] tovra " : "[controller] api v2 ";
    std::vector<std::string> steps = {"discovery"};
    if (k == kind::tovra) {
        steps.push_back("agent information");
    }
    steps.push_back("openvpn configuration");
    clock_type::duration cloud{};
    clock_type::duration step{};
    std::size_t at = 0;
    const timed_lines::line* answered = nullptr;
    for (const auto& s : steps) {
        const auto* pending = find(seen, at, prefix + s + " pending...");
        const auto* received = find(seen, at, prefix + s + " received");
        if (!pending || !received) {
            throw std::runtime_error(std::string(name(k)) + ": no lines of the " + s + " step");
        }
        if (answered && s == steps.back()) {
            step = pending->at - answered->at;
        }
        answered = received;
        cloud += received->at - pending->at;
    }
    const auto* started = find(seen, at, "[controller] openvpn connection pending...");
    const auto* completed = find(seen, at, "Initialization Sequence Completed", true);
    if (!started || !completed) {
        throw std::runtime_error(std::string(name(k)) + ": no lines of OpenVPN's start");
    }
    if (std::getenv("CONNECT_TIME_LINES")) {
        for (const auto& l : seen) {
            std::cerr << name(k) << " +" << microseconds(l.at - start) / 1000.0 << " ms "
                      << l.text.substr(0, l.text.find('\n')) << '\n';
        }
    }
    const auto openvpn = completed->at - started->at;
    const auto total = connected->at - start;
    std::cout << name(k) << ' ' << microseconds(total) << ' ' << microseconds(cloud) << ' ' << microseconds(openvpn)
              << ' ' << microseconds(total - cloud - openvpn) << ' ' << microseconds(step) << std::endl;

    c.disconnect();
    const auto ended = clock_type::now() + std::chrono::seconds(30);
    bool disconnected = false;
    while (!disconnected && clock_type::now() < ended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto more = lines.take();
        for (const auto& l : more) {
            disconnected = disconnected || starts_with(l.text, "[controller] disconnected from agent");
        }
    }
    if (!disconnected) {
        throw std::runtime_error(std::string(name(k)) + ": no disconnect");
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: connect_time ATTEMPTS\n";
        return 2;
    }
    const int attempts = std::atoi(argv[1]);
    if (attempts < 1 || attempts > 1000) {
        std::cerr << "ATTEMPTS from 1 to 1000\n";
        return 2;
    }
    const auto entered = orvi::test::enter_private_network_namespace();
    if (!entered.empty()) {
        std::cerr << entered << '\n';
        return 1;
    }
    try {
        auto lines = boost::make_shared<timed_lines>();
        boost::log::core::get()->add_sink(
            boost::make_shared<boost::log::sinks::synchronous_sink<timed_lines>>(lines));
        lab the_lab;
        velmo::status::status::instance();
        controller::instance();
        for (int round = 0; round < attempts; ++round) {
            // Which of the API v2 pair goes first alternates.
            if (round % 2 == 0) {
                attempt(kind::v2, *lines);
                attempt(kind::v2_no_pool, *lines);
            } else {
                attempt(kind::v2_no_pool, *lines);
                attempt(kind::v2, *lines);
            }
            attempt(kind::tovra, *lines);
        }
        controller::instance().stop();
    } catch (const std::exception& e) {
        std::cerr << "connect_time: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
