/*
 * Tests leftovers::clean_up. It reads a record of what an earlier run left behind (child
 * processes, routes, files), ends or removes what it may, and returns what still remains. Each
 * fixture gets its own program-data folder, a scripted ROUTE first on PATH whose route table is a
 * plain file, and a log capture whose "[leftovers] " lines are the main evidence. Real children
 * come from sleeper, which forks a sleep and reaps it. The guard test runs clean_up inside a
 * private PID namespace, so that a record naming process 1 or the caller points at processes of
 * the test.
 */
#include "shared/leftovers/clean_up.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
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

// The files a run writes beside the record.
const strings run_files = {"vpn_client_openvpn_configuration.ovpn", "vpn_client_stunnel_configuration.stun",
                           "vpn_client_openvpn_basic_auth_credentials.txt",
                           "vpn_client_openvpn_management_interface_credentials.txt"};

// A process of ours that runs until it is killed, reaped by the destructor.
class sleeper {
public:
    // The child execs sleep for 60 s and exits with 127 if the exec fails. A failed fork leaves
    // pid_ at -1, which the other members treat as nothing to kill or wait for.
    sleeper()
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
    }
    // Kills and reaps only a child that was created and not yet reaped. Once status_ is set the
    // child is gone, and its number may belong to another process.
    ~sleeper()
    {
        // Never kill(-1): that is every process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    int id() const { return pid_; }
    // The signal that ended it, 0 while it runs after a while.
    int ended_by()
    {
        // Polls without blocking every 10 ms for up to 5 s. Once the child is reaped, its ending
        // signal is cached in status_, so later calls and the destructor see it. A normal exit is
        // stored as 0, the same value as "still running".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pid_ > 0 && !status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return *status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Past the deadline, or for a child never created, this gives 0, or the cached signal if
        // one is known.
        return status_.value_or(0);
    }

private:
    // Blocks until the child ends and marks it reaped; the destructor calls this only after
    // SIGKILL, so the status is not kept.
    void reap()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 0;
    }

    pid_t pid_ = -1;
    // Empty until the child is reaped; after that, the signal that ended it, or 0.
    std::optional<int> status_;
};

// True while the process runs (neither gone nor a zombie).
bool runs(pid_t id)
{
    std::string stat;
    try {
        // A missing stat file means no such process, and the read throws, which gives false.
        stat = orvi::test::read_file("/proc/" + std::to_string(id) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    // The state letter follows the last ") ", because the command name in parentheses may itself
    // contain one. Z (zombie) and X (dead) count as not running.
    const auto state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z' && stat[state + 2] != 'X';
}

// Runs check in a PID namespace of its own, with its own /proc, as the
// fourth process: the first (1) waits, a bystander (2) in a group of its own
// pauses, and the third (3) leads the group check runs in. Returns check's
// exit code, 0 only when the bystander ran to the end as well, else 100 and
// more for what failed around it.
int in_pid_namespace(const std::function<int(pid_t bystander)>& check)
{
    // CLONE_NEWPID applies only to children forked afterwards, so the first fork below becomes
    // process 1 of the new namespace while this process stays outside it. 101 to 110 each name one
    // setup step that failed.
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        return 101;
    }
    const pid_t first = ::fork();
    if (first == 0) {
        // Made private first, so that the new /proc is seen by no one outside.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            ::_exit(102);
        }
        // The bystander sits in a group of its own and pauses until it is killed.
        const pid_t bystander = ::fork();
        if (bystander == 0) {
            ::setpgid(0, 0);
            ::pause();
            ::_exit(0);
        }
        // A failed fork gives -1, and kill(-1) is every process.
        if (bystander < 0) {
            ::_exit(108);
        }
        // The leader also takes a group of its own, so the check runs in a group apart from both
        // process 1's group and the bystander's.
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            const pid_t checker = ::fork();
            if (checker == 0) {
                ::_exit(check(bystander));
            }
            int status = 0;
            // 109 when the checker cannot be forked or waited for, 103 when it died from a signal;
            // otherwise its own exit code.
            if (checker < 0 || ::waitpid(checker, &status, 0) != checker) {
                ::_exit(109);
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 103);
        }
        int status = 0;
        // 110 when the leader could not be forked or waited for, 104 when it died by a signal;
        // otherwise the code it passed on from the check.
        const int code = leader < 0 || ::waitpid(leader, &status, 0) != leader ? 110
                         : WIFEXITED(status)                                    ? WEXITSTATUS(status)
                                                                                : 104;
        // WNOHANG returning 0 means the bystander still ran after the check, so nothing the check
        // did killed it. It is then killed and reaped before the first process exits.
        const bool bystander_ran = ::waitpid(bystander, nullptr, WNOHANG) == 0;
        ::kill(bystander, SIGKILL);
        ::waitpid(bystander, nullptr, 0);
        ::_exit(code != 0 ? code : bystander_ran ? 0 : 105);
    }
    int status = 0;
    // 106 when the first process could not be forked or waited for, 107 when it died by a signal.
    if (first < 0 || ::waitpid(first, &status, 0) != first) {
        return 106;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 107;
}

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
        // owner_all gives the owner read, write and execute, which makes the script runnable.
        fs::permissions(bin_ / "ROUTE", fs::owner_all);
        // bin_ goes first so that ROUTE is found there, while /usr/bin and /bin still provide the
        // sh, grep, mv and cat the script runs.
        path_.set(bin_.string() + ":/usr/bin:/bin");
    }

    // The table lies under the data root, not in folder_, so names() never lists it.
    fs::path table() const { return data_.path() / "table"; }
    fs::path record_path() const { return folder_ / "velmod_leftovers.txt"; }

    // Messages starting with "[leftovers] ", of any severity, in the order they were logged.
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
        // Sorted so that comparisons do not depend on directory order.
        std::sort(found.begin(), found.end());
        return found;
    }

    orvi::test::temporary_program_data data_;
    // Members initialise in declaration order, so data_ exists before folder_ and bin_ are derived
    // from it.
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
    // The start times are read while all four processes run.
    const auto recorded_start = orvi::platform::process_start_time(recorded.id());
    const auto unrelated_start = orvi::platform::process_start_time(unrelated.id());
    const auto gone_start = orvi::platform::process_start_time(gone.id());
    const auto unbooted_start = orvi::platform::process_start_time(unbooted.id());
    ASSERT_TRUE(recorded_start && unrelated_start && gone_start && unbooted_start);
    ASSERT_GT(gone.id(), 0);
    ::kill(gone.id(), SIGKILL);
    // ended_by reaps the killed process, so its recorded number names no child of the test any
    // more.
    ASSERT_EQ(gone.ended_by(), SIGKILL);
    // The unrelated process runs under an id that the record holds with
    // another start time: the recorded one ended and its id was reused. The
    // record of an earlier form names no boot: its start time proves nothing.
    const auto boot = " " + orvi::platform::boot_identity() + "\n";
    // Record lines: recorded has its true start time and the boot; unrelated has a start time off
    // by one; gone has its true start time; unbooted has no boot field.
    orvi::test::write_file(record_path(), "leftovers 1\nchild " + std::to_string(recorded.id()) + " " +
                                              std::to_string(*recorded_start) + boot + "child " +
                                              std::to_string(unrelated.id()) + " " +
                                              std::to_string(*unrelated_start + 1) + boot + "child " +
                                              std::to_string(gone.id()) + " " + std::to_string(*gone_start) + boot +
                                              "child " + std::to_string(unbooted.id()) + " " +
                                              std::to_string(*unbooted_start) + "\n");
    const auto left = orvi::leftovers::clean_up(record_path(), run_files);
    EXPECT_EQ(recorded.ended_by(), SIGKILL);
    // Both must still run; waitpid with WNOHANG returns 0 for a live child.
    for (const auto* running : {&unrelated, &unbooted}) {
        int status = 0;
        EXPECT_EQ(::waitpid(running->id(), &status, WNOHANG), 0) << "process " << running->id() << " still runs";
    }
    ASSERT_TRUE(left);
    // Nothing is kept for another try: processes that were ended, already gone, or left alone are
    // all dropped from the result.
    EXPECT_TRUE(left->children.empty());
    const auto process = [](const sleeper& one) {
        return "[leftovers] process " + std::to_string(one.id()) + " of an earlier run ";
    };
    EXPECT_EQ(leftover_lines(),
              (strings{process(recorded) + "ended",
                       process(unrelated) + "had ended already; its number is another process's now, left alone",
                       process(gone) + "had ended already",
                       process(unbooted) + "left alone: recorded in another boot or without one"}));
}

// A record is written by the service alone, but whatever it names, the
// clean-up never signals the first process (whose number as a group is every
// process), itself, its parent or their groups: in a PID namespace of its
// own, with its own first process, a bystander is left running.
TEST_F(clean_up_test, a_record_naming_the_first_process_or_the_service_s_own_signals_none)
{
    const auto report = data_.path() / "report";
    // unshare runs in a forked child, so the test process keeps its own namespaces.
    const pid_t outer = ::fork();
    ASSERT_NE(outer, -1);
    if (outer == 0) {
        ::_exit(in_pid_namespace([&](pid_t bystander) {
            const std::vector<std::pair<std::string, pid_t>> rows = {
                {"the first process", 1}, {"itself", ::getpid()}, {"its parent, its group", ::getppid()}};
            std::string faults;
            for (const auto& [name, id] : rows) {
                const auto started = orvi::platform::process_start_time(id);
                if (!started) {
                    faults += name + ": no start time\n";
                    continue;
                }
                // The record carries the true start time and boot, so only the guard can keep
                // clean_up from signalling.
                orvi::test::write_file(record_path(), "leftovers 1\nchild " + std::to_string(id) + " " +
                                                          std::to_string(*started) + " " +
                                                          orvi::platform::boot_identity() + "\n");
                // The log is cleared for each row, so leftover_lines holds only that row's lines.
                log_.clear();
                const auto left = orvi::leftovers::clean_up(record_path(), run_files);
                if (!left || !left->children.empty()) {
                    faults += name + ": recorded again\n";
                }
                const auto line = "[leftovers] process " + std::to_string(id) +
                                  " of an earlier run left alone: never a child of this service (the first "
                                  "process, this service, its parent or their groups)";
                // Exactly one line is expected, and it must be logged at warning level.
                if (leftover_lines() != strings{line} || !log_.contains(boost::log::trivial::warning, line)) {
                    faults += name + ": lines:";
                    for (const auto& logged : leftover_lines()) {
                        faults += " " + logged;
                    }
                    faults += "\n";
                }
                // getppid() turning into 1 would mean the leader died and the checker was
                // reparented to the first process.
                if (!runs(bystander) || !runs(::getppid()) || ::getppid() == 1) {
                    faults += name + ": the bystander or the parent was killed\n";
                }
                // The report is rewritten after each row, so the faults found so far are on disk
                // even if a later row ends this process.
                orvi::test::write_file(report, faults);
            }
            return faults.empty() ? 0 : 1;
        }));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(outer, &status, 0), outer);
    // Fork copies memory, so the faults come back through the file in the shared data folder.
    const auto faults = fs::exists(report) ? orvi::test::read_file(report) : "no report";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status)) << "; " << faults;
    EXPECT_EQ(faults, "");
}

// A process recorded five times is one process: killed once and waited for
// once. Children that SIGKILL does not end at once (frozen until thawed) are
// all waited for within one wait and recorded again, once each.
TEST_F(clean_up_test, a_child_recorded_more_than_once_is_ended_and_waited_for_once)
{
    const fs::path freezers = "/sys/fs/cgroup/freezer";
    // The test needs the v1 freezer: a frozen process cannot act on SIGKILL until it is thawed,
    // which keeps a killed child from ending.
    if (::access((freezers / "cgroup.procs").c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no cgroup freezer to hold a killed process";
    }
    const auto group = freezers / fs::unique_path("orvi-test-%%%%-%%%%");
    ASSERT_TRUE(fs::create_directory(group));
    sleeper recorded;
    sleeper other;
    const auto boot = orvi::platform::boot_identity();
    std::string text = "leftovers 1\n";
    for (const auto* frozen : {&recorded, &other}) {
        orvi::test::write_file(group / "cgroup.procs", std::to_string(frozen->id()));
        const auto started = orvi::platform::process_start_time(frozen->id());
        ASSERT_TRUE(started);
        const auto line = "child " + std::to_string(frozen->id()) + " " + std::to_string(*started) + " " + boot + "\n";
        // The first sleeper is recorded five times and the other once.
        text += frozen == &recorded ? line + line + line + line + line : line;
    }
    orvi::test::write_file(group / "freezer.state", "FROZEN");
    // Waits up to 500 × 10 ms = 5 s for the state to read FROZEN.
    for (int i = 0; i < 500 && orvi::test::read_file(group / "freezer.state") != "FROZEN\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    orvi::test::write_file(record_path(), text);

    const auto left = orvi::leftovers::clean_up(record_path(), run_files);
    // Thawing only after clean_up returns lets the pending SIGKILL take effect, so ended_by sees
    // it.
    orvi::test::write_file(group / "freezer.state", "THAWED");
    EXPECT_EQ(recorded.ended_by(), SIGKILL);
    EXPECT_EQ(other.ended_by(), SIGKILL);
    // The group is removed only after both processes were reaped and it is empty.
    fs::remove(group);
    ASSERT_TRUE(left);
    const auto unfinished = [](const sleeper& one) {
        return "[leftovers] process " + std::to_string(one.id()) +
               " of an earlier run was killed but had not ended after 2 s";
    };
    // One "not ended after 2 s" line per process, even for the one recorded five times.
    EXPECT_EQ(leftover_lines(), (strings{unfinished(recorded), unfinished(other)}));
    ASSERT_EQ(left->children.size(), 2u);
    EXPECT_EQ(left->children[0].id, recorded.id());
    EXPECT_EQ(left->children[1].id, other.id());
}

// The routes are left to remove_route, run later: each is removed from the
// table and then from the record; one that ROUTE cannot remove stays in the
// record.
TEST_F(clean_up_test, deletes_recorded_routes_still_in_the_table_and_the_run_s_files)
{
    // The first recorded route is in the table, the second is not, and the script refuses to
    // delete the third.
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
    // Of the run's names, but not a plain file of its own; and a name it never writes.
    fs::create_symlink(outside, folder_ / "vpn_client_openvpn_basic_auth_credentials.txt");
    fs::create_directories(folder_ / "vpn_client_openvpn_management_interface_credentials.txt");
    fs::create_hard_link(outside, folder_ / "velmod_leftovers.txt.9a8b-7c6d-5e4f.tmp");
    orvi::test::write_file(folder_ / "vpn_client_other.txt", "x");

    const auto left = orvi::leftovers::clean_up(record_path(), run_files);
    ASSERT_TRUE(left);
    // clean_up deletes no route itself; the record text it returns equals the one written.
    EXPECT_EQ(orvi::leftovers::to_text(*left), "leftovers 1\n" + recorded_routes);
    EXPECT_EQ(orvi::test::read_file(table()), "192.168.7.0 255.255.255.0 10.8.0.1\n10.1.0.0 255.255.0.0 10.8.0.1\n"
                                              "10.9.0.0 255.255.0.0 10.8.0.1\n");
    EXPECT_EQ(orvi::test::read_file(outside), "kept");
    // Of the run's names, only the plain files are gone, and so is the regular temporary file
    // beside the record. The configuration, its temporary file, the symlinked and directory names,
    // the hard-linked temporary file and the unknown name all stay.
    EXPECT_EQ(names(), (strings{"configuration.json", "configuration.json.1a2b-3c4d-5e6f.tmp", "velmod_leftovers.txt",
                                "velmod_leftovers.txt.9a8b-7c6d-5e4f.tmp",
                                "vpn_client_openvpn_basic_auth_credentials.txt",
                                "vpn_client_openvpn_management_interface_credentials.txt", "vpn_client_other.txt"}));
    auto lines = leftover_lines();
    // Sorted so that the order of removal does not matter.
    std::sort(lines.begin(), lines.end());
    const std::string file = "[leftovers] file of an earlier run removed: '" + folder_.string() + "/";
    const std::string left_alone = "' left as it is: not a file of the service's own";
    const std::string in = "[leftovers] '" + folder_.string() + "/";
    EXPECT_EQ(lines, (strings{in + "velmod_leftovers.txt.9a8b-7c6d-5e4f.tmp" + left_alone,
                              in + "vpn_client_openvpn_basic_auth_credentials.txt" + left_alone,
                              in + "vpn_client_openvpn_management_interface_credentials.txt" + left_alone,
                              file + "velmod_leftovers.txt.1a2b-3c4d-5e6f.tmp'",
                              file + "vpn_client_openvpn_configuration.ovpn'",
                              file + "vpn_client_stunnel_configuration.stun'"}));

    // Each returned route goes into the live record first, so that remove_route has an entry to
    // drop afterwards.
    auto& record = orvi::leftovers::record::instance();
    for (const auto& route : left->routes) {
        ASSERT_TRUE(record.add_route(route));
    }
    log_.clear();
    for (const auto& route : left->routes) {
        orvi::leftovers::remove_route(route);
    }
    // Only the first route left the table; the second was never there, and ROUTE failed on the
    // third.
    EXPECT_EQ(orvi::test::read_file(table()), "10.1.0.0 255.255.0.0 10.8.0.1\n10.9.0.0 255.255.0.0 10.8.0.1\n");
    const auto still = record.entries().routes;
    ASSERT_EQ(still.size(), 1u);
    // The route ROUTE could not delete is the only one still in the record: the third in the
    // returned list.
    EXPECT_EQ(still[0], left->routes[2]);
    // Removes it by hand so the shared record instance is left empty after the test.
    record.remove_route(still[0]);
    EXPECT_EQ(leftover_lines(), (strings{"[leftovers] route of an earlier run removed: destination: 192.168.7.0, "
                                         "netmask: 255.255.255.0, gateway: 10.8.0.1",
                                         "[leftovers] route of an earlier run gone already: destination: "
                                         "172.16.0.0, netmask: 255.240.0.0, gateway: 10.8.0.1",
                                         "[leftovers] route of an earlier run could not be removed: destination: "
                                         "10.9.0.0, netmask: 255.255.0.0, gateway: 10.8.0.1"}));
}

// A damaged record is removed; one that cannot be removed (a folder with
// something in it) is said so: no record can be kept there until it is gone.
TEST_F(clean_up_test, a_damaged_record_is_logged_and_removed)
{
    struct damaged_case {
        std::string reason;
        std::function<void(const fs::path&)> make;
        std::string outcome;
    };
    const auto text = [](const std::string& written) {
        return [written](const fs::path& path) { orvi::test::write_file(path, written); };
    };
    // The size case writes the header plus size_limit line feeds, which puts the file past
    // size_limit. Empty text has no final line feed. A directory counts as not a file of the
    // service's own, and removing it fails only when it has something in it.
    const std::vector<damaged_case> cases = {
        {"line 2 is not a record line: child 1", text("leftovers 1\nchild 1\n"), "removed, nothing in it cleaned up"},
        {"longer than 1048576 bytes", text("leftovers 1\n" + std::string(orvi::leftovers::size_limit, '\n')),
         "removed, nothing in it cleaned up"},
        {"not ended by a line feed", text(""), "removed, nothing in it cleaned up"},
        {"not a file of the service's own", [](const fs::path& path) { fs::create_directory(path); },
         "removed, nothing in it cleaned up"},
        {"not a file of the service's own",
         [](const fs::path& path) {
             fs::create_directory(path);
             orvi::test::write_file(path / "inside", "x");
         },
         "could not be removed (Directory not empty): nothing in it cleaned up, and nothing can be recorded until it "
         "is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome + ": " + c.reason);
        log_.clear();
        c.make(record_path());
        // The run file is written anew in every case, to show that run files are removed even when
        // the record is damaged.
        orvi::test::write_file(folder_ / "vpn_client_openvpn_configuration.ovpn", "x");
        const auto left = orvi::leftovers::clean_up(record_path(), run_files);
        // Outcomes starting with "removed" are exactly the cases in which a result comes back.
        const bool removed = c.outcome.rfind("removed", 0) == 0;
        EXPECT_EQ(left.has_value(), removed);
        if (left) {
            EXPECT_TRUE(left->routes.empty() && left->children.empty());
        }
        EXPECT_EQ(fs::exists(record_path()), !removed);
        EXPECT_FALSE(fs::exists(folder_ / "vpn_client_openvpn_configuration.ovpn"));
        const auto lines = leftover_lines();
        // Two lines: the damaged record, then the removal of the run file.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "[leftovers] record '" + record_path().string() + "' damaged (" + c.reason + ")" +
                                (removed ? ": " : " ") + c.outcome);
        EXPECT_TRUE(log_.contains(boost::log::trivial::error, lines[0]));
        // remove_all also clears the directory that was made as the record.
        fs::remove_all(record_path());
    }
}

// With no record there are no leftover lines at all, and files not among the run's names, such as
// configuration.json, stay.
TEST_F(clean_up_test, a_missing_record_leaves_only_the_files_to_remove)
{
    orvi::test::write_file(folder_ / "configuration.json", "{}");
    const auto left = orvi::leftovers::clean_up(record_path(), run_files);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->routes.empty() && left->children.empty());
    EXPECT_EQ(names(), strings{"configuration.json"});
    EXPECT_EQ(leftover_lines(), strings{});
}

} // namespace
