#include "shared/leftovers/clean_up.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/leftovers/record.hpp"
#include "shared/platform/process_identity.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

namespace fs = boost::filesystem;
using strings = std::vector<std::string>;

// A process of ours that runs until it is killed, reaped by the destructor.
class sleeper {
public:
    sleeper()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~sleeper()
    {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    int id() const { return pid_; }
    // The signal that ended it, 0 while it runs after a while.
    int ended_by()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return *status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_.value_or(0);
    }

private:
    void reap()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 0;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The record's folder with a scripted ROUTE on PATH whose table is a file:
// DELETE removes a route that is there and answers ROUTE's "not found" text
// for one that is not; it fails otherwise for 10.9.0.0.
class clean_up_test : public ::testing::Test {
protected:
    clean_up_test() : path_("PATH")
    {
        fs::create_directories(folder_);
        fs::create_directories(bin_);
        orvi::test::write_file(bin_ / "ROUTE",
                               "#!/bin/sh\n"
                               "t='" + table().string() + "'\n"
                               "case \"$1\" in\n"
                               "DELETE) if [ \"$2\" = 10.9.0.0 ]; then echo failure >&2; exit 1; fi\n"
                               "  if grep -qx \"$2 $4 $5\" \"$t\"; then\n"
                               "  grep -vx \"$2 $4 $5\" \"$t\" > \"$t.new\"; mv \"$t.new\" \"$t\"; echo ' OK!'\n"
                               "  else printf 'The route deletion failed: Element not found.\\r\\n\\r\\n' >&2; exit 1; fi;;\n"
                               "PRINT) cat \"$t\";;\n"
                               "esac\n");
        fs::permissions(bin_ / "ROUTE", fs::owner_all);
        path_.set(bin_.string() + ":/usr/bin:/bin");
    }

    fs::path table() const { return data_.path() / "table"; }
    fs::path record_path() const { return folder_ / "velmod_leftovers.txt"; }

    strings leftover_lines() const
    {
        strings lines;
        for (const auto& message : log_.messages()) {
            if (message.rfind("[leftovers] ", 0) == 0) {
                lines.push_back(message);
            }
        }
        return lines;
    }

    strings names() const
    {
        strings found;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    orvi::test::temporary_program_data data_;
    fs::path folder_ = data_.data_directory();
    fs::path bin_ = data_.path() / "bin";
    orvi::test::scoped_environment_variable path_;
    orvi::test::log_capture log_;
};

TEST_F(clean_up_test, ends_recorded_children_and_leaves_a_process_that_took_an_id_over_alone)
{
    sleeper recorded;
    sleeper unrelated;
    sleeper gone;
    sleeper unbooted;
    const auto recorded_start = orvi::platform::process_start_time(recorded.id());
    const auto unrelated_start = orvi::platform::process_start_time(unrelated.id());
    const auto gone_start = orvi::platform::process_start_time(gone.id());
    const auto unbooted_start = orvi::platform::process_start_time(unbooted.id());
    ASSERT_TRUE(recorded_start && unrelated_start && gone_start && unbooted_start);
    ::kill(gone.id(), SIGKILL);
    ASSERT_EQ(gone.ended_by(), SIGKILL);
    // The unrelated process runs under an id that the record holds with
    // another start time: the recorded one ended and its id was reused. The
    // record of an earlier form names no boot: its start time proves nothing.
    const auto boot = " " + orvi::platform::boot_identity() + "\n";
    orvi::test::write_file(record_path(), "leftovers 1\nchild " + std::to_string(recorded.id()) + " " +
                                              std::to_string(*recorded_start) + boot + "child " +
                                              std::to_string(unrelated.id()) + " " +
                                              std::to_string(*unrelated_start + 1) + boot + "child " +
                                              std::to_string(gone.id()) + " " + std::to_string(*gone_start) + boot +
                                              "child " + std::to_string(unbooted.id()) + " " +
                                              std::to_string(*unbooted_start) + "\n");
    const auto left = orvi::leftovers::clean_up(record_path(), "vpn_client_");
    EXPECT_EQ(recorded.ended_by(), SIGKILL);
    for (const auto* running : {&unrelated, &unbooted}) {
        int status = 0;
        EXPECT_EQ(::waitpid(running->id(), &status, WNOHANG), 0) << "process " << running->id() << " still runs";
    }
    EXPECT_TRUE(left.children.empty());
    EXPECT_EQ(leftover_lines(),
              strings{"[leftovers] process " + std::to_string(recorded.id()) + " of an earlier run ended"});
}

// The routes are left to remove_route, run later: each is removed from the
// table and then from the record; one that ROUTE cannot remove stays in the
// record.
TEST_F(clean_up_test, deletes_recorded_routes_still_in_the_table_and_the_run_s_files)
{
    orvi::test::write_file(table(), "192.168.7.0 255.255.255.0 10.8.0.1\n10.1.0.0 255.255.0.0 10.8.0.1\n"
                                    "10.9.0.0 255.255.0.0 10.8.0.1\n");
    const std::string recorded_routes = "route 192.168.7.0 255.255.255.0 10.8.0.1\n"
                                        "route 172.16.0.0 255.240.0.0 10.8.0.1\n"
                                        "route 10.9.0.0 255.255.0.0 10.8.0.1\n";
    orvi::test::write_file(record_path(), "leftovers 1\n" + recorded_routes);
    const auto outside = data_.path() / "outside";
    orvi::test::write_file(outside, "kept");
    orvi::test::write_file(folder_ / "configuration.json", "{}");
    orvi::test::write_file(folder_ / "vpn_client_openvpn_configuration.ovpn", "x");
    orvi::test::write_file(folder_ / "vpn_client_stunnel_configuration.stun", "x");
    orvi::test::write_file(folder_ / "velmod_leftovers.txt.1a2b-3c4d-5e6f.tmp", "x");
    orvi::test::write_file(folder_ / "configuration.json.1a2b-3c4d-5e6f.tmp", "x");
    fs::create_directories(folder_ / "vpn_client_folder");
    fs::create_symlink(outside, folder_ / "vpn_client_link");

    const auto left = orvi::leftovers::clean_up(record_path(), "vpn_client_");
    EXPECT_EQ(orvi::leftovers::to_text(left), "leftovers 1\n" + recorded_routes);
    EXPECT_EQ(orvi::test::read_file(table()), "192.168.7.0 255.255.255.0 10.8.0.1\n10.1.0.0 255.255.0.0 10.8.0.1\n"
                                              "10.9.0.0 255.255.0.0 10.8.0.1\n");
    EXPECT_EQ(orvi::test::read_file(outside), "kept");
    EXPECT_EQ(names(), (strings{"configuration.json", "configuration.json.1a2b-3c4d-5e6f.tmp", "velmod_leftovers.txt",
                                "vpn_client_folder"}));
    auto lines = leftover_lines();
    std::sort(lines.begin(), lines.end());
    const std::string file = "[leftovers] file of an earlier run removed: '" + folder_.string() + "/";
    EXPECT_EQ(lines, (strings{file + "velmod_leftovers.txt.1a2b-3c4d-5e6f.tmp'", file + "vpn_client_link'",
                              file + "vpn_client_openvpn_configuration.ovpn'",
                              file + "vpn_client_stunnel_configuration.stun'"}));

    auto& record = orvi::leftovers::record::instance();
    for (const auto& route : left.routes) {
        ASSERT_TRUE(record.add_route(route));
    }
    log_.clear();
    for (const auto& route : left.routes) {
        orvi::leftovers::remove_route(route);
    }
    EXPECT_EQ(orvi::test::read_file(table()), "10.1.0.0 255.255.0.0 10.8.0.1\n10.9.0.0 255.255.0.0 10.8.0.1\n");
    const auto still = record.entries().routes;
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0], left.routes[2]);
    record.remove_route(still[0]);
    EXPECT_EQ(leftover_lines(), (strings{"[leftovers] route of an earlier run removed: destination: 192.168.7.0, "
                                         "netmask: 255.255.255.0, gateway: 10.8.0.1",
                                         "[leftovers] route of an earlier run could not be removed: destination: "
                                         "10.9.0.0, netmask: 255.255.0.0, gateway: 10.8.0.1"}));
}

TEST_F(clean_up_test, a_damaged_record_is_logged_and_removed)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"leftovers 1\nchild 1\n", "line 2 is not a record line: child 1"},
        {"leftovers 1\n" + std::string(orvi::leftovers::size_limit, '\n'), "longer than 1048576 bytes"},
        {"", "not ended by a line feed"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(reason);
        log_.clear();
        orvi::test::write_file(record_path(), text);
        orvi::test::write_file(folder_ / "vpn_client_openvpn_configuration.ovpn", "x");
        const auto left = orvi::leftovers::clean_up(record_path(), "vpn_client_");
        EXPECT_TRUE(left.routes.empty() && left.children.empty());
        EXPECT_FALSE(fs::exists(record_path()));
        const auto lines = leftover_lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[leftovers] record '" + record_path().string() + "' damaged (" + reason +
                                "): removed, nothing in it cleaned up");
        EXPECT_TRUE(log_.contains(boost::log::trivial::error, lines[0]));
    }
}

TEST_F(clean_up_test, a_missing_record_leaves_only_the_files_to_remove)
{
    orvi::test::write_file(folder_ / "configuration.json", "{}");
    const auto left = orvi::leftovers::clean_up(record_path(), "vpn_client_");
    EXPECT_TRUE(left.routes.empty() && left.children.empty());
    EXPECT_EQ(names(), strings{"configuration.json"});
    EXPECT_EQ(leftover_lines(), strings{});
}

} // namespace
