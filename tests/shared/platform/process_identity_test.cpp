#include "shared/platform/process_identity.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/platform/posix/process_stat.hpp"
#include "tests/support/program_data.hpp"

namespace {

struct stat_case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> start_time;
};

// Fields 3 to 21 of a stat line, then the start time and what follows.
const std::string middle = " S 1 1 1 0 -1 4194560 100 0 0 0 0 0 0 0 20 0 1 0 ";

TEST(start_time_in_stat, is_field_22_after_the_name)
{
    const std::vector<stat_case> cases = {
        {"plain", "42 (sleep)" + middle + "123456 8000 100\n", 123456},
        {"name with blanks and parentheses", "42 (a) b (c) d)" + middle + "99 8000\n", 99},
        {"last field of the line", "42 (sleep)" + middle + "7", 7},
        {"no name", "42 sleep" + middle + "7\n", std::nullopt},
        {"too few fields", "42 (sleep) S 1 1\n", std::nullopt},
        {"not a number", "42 (sleep)" + middle + "12x 8000\n", std::nullopt},
        {"two blanks", "42 (sleep)" + middle + " 7 8000\n", std::nullopt},
        {"too large", "42 (sleep)" + middle + "18446744073709551616 8000\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(orvi::platform::start_time_in_stat(c.text), c.start_time);
    }
}

TEST(process_start_time, is_the_one_in_proc_and_none_for_an_ended_process)
{
    const auto own = orvi::platform::process_start_time(::getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(own, orvi::platform::start_time_in_stat(
                       orvi::test::read_file("/proc/" + std::to_string(::getpid()) + "/stat")));
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(orvi::platform::process_start_time(child), std::nullopt);
    EXPECT_EQ(orvi::platform::process_start_time(0), std::nullopt);
    EXPECT_EQ(orvi::platform::process_start_time(-1), std::nullopt);
}

TEST(boot_identity, is_the_kernel_s_boot_id)
{
    auto text = orvi::test::read_file("/proc/sys/kernel/random/boot_id");
    ASSERT_FALSE(text.empty());
    text.pop_back();
    EXPECT_EQ(orvi::platform::boot_identity(), text);
    const auto identity = orvi::platform::identity_of(::getpid());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->id, ::getpid());
    EXPECT_EQ(identity->start_time, orvi::platform::process_start_time(::getpid()));
    EXPECT_EQ(identity->boot, text);
}

TEST(is_boot_identity, takes_a_lowercase_uuid_only)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"98f2c493-696c-417c-a1bb-1d492d732a85", true},
        {"98F2C493-696C-417C-A1BB-1D492D732A85", false},
        {"98f2c493-696c-417c-a1bb-1d492d732a8", false},
        {"98f2c493-696c-417c-a1bb-1d492d732a85\n", false},
        {"98f2c493x696c-417c-a1bb-1d492d732a85", false},
        {"98f2c493-696c-417c-a1bb-1d492d732a8g", false},
        {"------------------------------------", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(orvi::platform::is_boot_identity(text), valid);
    }
}

// A child that waits to be killed, leading a group of its own when asked;
// the destructor ends it. A failed fork leaves id() at -1, never signalled:
// kill(-1) is every process.
class paused_child {
public:
    explicit paused_child(bool leads_a_group) : id_(::fork())
    {
        if (id_ == 0) {
            if (leads_a_group) {
                ::setpgid(0, 0);
            }
            ::pause();
            ::_exit(0);
        }
        EXPECT_GT(id_, 0) << "fork: " << std::strerror(errno);
    }
    ~paused_child()
    {
        if (id_ > 0) {
            ::kill(id_, SIGKILL);
            ::waitpid(id_, nullptr, 0);
        }
    }
    paused_child(const paused_child&) = delete;
    paused_child& operator=(const paused_child&) = delete;

    pid_t id() const { return id_; }

private:
    pid_t id_;
};

// No number a record holds makes end_process signal the first process (as
// a group: every process), this process, its parent, or their groups; a
// child of its own, leading its group or not, may be ended.
TEST(never_a_child, is_the_first_process_this_one_its_parent_and_their_groups)
{
    const paused_child child_in_group(false);
    const paused_child child_leading(true);
    const pid_t in_group = child_in_group.id();
    const pid_t leading = child_leading.id();
    ASSERT_GT(in_group, 0);
    ASSERT_GT(leading, 0);
    const std::vector<std::pair<const char*, std::pair<int, bool>>> cases = {
        {"negative", {-1, true}},
        {"0, the caller's group", {0, true}},
        {"1, the first process and every process", {1, true}},
        {"this process", {::getpid(), true}},
        {"its group", {::getpgrp(), true}},
        {"its session", {::getsid(0), true}},
        {"its parent", {::getppid(), true}},
        {"its parent's group", {::getpgid(::getppid()), true}},
        {"a child in its group", {in_group, false}},
        {"a child leading a group", {leading, false}},
    };
    for (const auto& [name, id_refused] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(orvi::platform::never_a_child(id_refused.first), id_refused.second) << id_refused.first;
    }
}

// A descriptor for a process that is not ours to wait for.
class process_descriptor {
public:
    explicit process_descriptor(pid_t id) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, id, 0))) {}
    ~process_descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    process_descriptor(const process_descriptor&) = delete;
    process_descriptor& operator=(const process_descriptor&) = delete;

    bool valid() const { return fd_ >= 0; }
    // True once the process has ended, waiting at most wait.
    bool ended_within(std::chrono::milliseconds wait) const
    {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
    }
    void kill() const { ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0); }

private:
    int fd_;
};

// A child that leads a process group of its own, with a grandchild in that
// group; both wait to be killed. The destructor ends what is left.
class group_leader {
public:
    group_leader()
    {
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        leader_ = ::fork();
        if (leader_ == 0) {
            ::setpgid(0, 0);
            const pid_t member = ::fork();
            if (member == 0) {
                ::pause();
                ::_exit(0);
            }
            ::write(ends[1], &member, sizeof(member));
            ::pause();
            ::_exit(0);
        }
        ::close(ends[1]);
        EXPECT_GT(leader_, 0) << "fork: " << std::strerror(errno);
        if (leader_ < 0 || ::read(ends[0], &member_, sizeof(member_)) != sizeof(member_)) {
            member_ = -1;
        }
        ::close(ends[0]);
        member_descriptor_ = std::make_unique<process_descriptor>(member_);
    }
    ~group_leader()
    {
        if (member_descriptor_) {
            member_descriptor_->kill();
        }
        // A failed fork leaves -1, and kill(-1) is every process; a reaped
        // leader's number may be another process's by now.
        if (leader_ > 0 && !reaped_) {
            ::kill(leader_, SIGKILL);
            reap();
        }
    }

    pid_t leader() const { return leader_; }
    bool running() const { return leader_ > 0 && member_ > 0 && member_descriptor_ && member_descriptor_->valid(); }
    const process_descriptor& member() const { return *member_descriptor_; }
    // The leader's status once it has ended.
    int reap()
    {
        int status = 0;
        if (!reaped_ && ::waitpid(leader_, &status, 0) == leader_) {
            reaped_ = true;
            status_ = status;
        }
        return status_;
    }

private:
    pid_t leader_ = -1;
    pid_t member_ = -1;
    std::unique_ptr<process_descriptor> member_descriptor_;
    bool reaped_ = false;
    int status_ = 0;
};

constexpr std::chrono::seconds end_wait{5};

TEST(end_process, kills_only_the_process_that_started_then)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
    const auto started = orvi::platform::process_start_time(child);
    ASSERT_TRUE(started);
    const auto boot = orvi::platform::boot_identity();
    std::error_code ec;
    EXPECT_EQ(orvi::platform::end_process({child, *started + 1, boot}, end_wait, ec),
              orvi::platform::process_end::another);
    EXPECT_FALSE(ec);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
    EXPECT_EQ(orvi::platform::end_process({child, *started, boot}, end_wait, ec), orvi::platform::process_end::ended);
    EXPECT_FALSE(ec);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(orvi::platform::end_process({child, *started, boot}, end_wait, ec), orvi::platform::process_end::gone);
    EXPECT_FALSE(ec);
}

// A start time counts from its boot: one recorded in another boot, or with
// none, may name any process of this one.
TEST(end_process, leaves_a_process_recorded_without_this_boot_alone)
{
    group_leader child;
    ASSERT_TRUE(child.running());
    const auto started = orvi::platform::process_start_time(child.leader());
    ASSERT_TRUE(started);
    const auto boot = orvi::platform::boot_identity();
    auto other_boot = boot;
    other_boot.back() = other_boot.back() == '0' ? '1' : '0';
    for (const auto& recorded : {std::string(), other_boot}) {
        SCOPED_TRACE(recorded);
        std::error_code ec;
        EXPECT_EQ(orvi::platform::end_process({child.leader(), *started, recorded}, end_wait, ec),
                  orvi::platform::process_end::other_boot);
        EXPECT_FALSE(ec);
        int status = 0;
        EXPECT_EQ(::waitpid(child.leader(), &status, WNOHANG), 0);
        EXPECT_FALSE(child.member().ended_within(std::chrono::milliseconds(0)));
    }
}

// The process ends with its group, and has ended by the time it is said to.
TEST(end_process, ends_the_group_the_process_leads)
{
    group_leader child;
    ASSERT_TRUE(child.running());
    const auto identity = orvi::platform::identity_of(child.leader());
    ASSERT_TRUE(identity);
    std::error_code ec;
    EXPECT_EQ(orvi::platform::end_process(*identity, end_wait, ec), orvi::platform::process_end::ended);
    EXPECT_FALSE(ec);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child.leader()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child.leader()) << "ended when end_process returned";
    EXPECT_TRUE(child.member().ended_within(end_wait));
    const int status = child.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Once the leader is gone, its group's number tells nothing: the group is
// left alone, and said to be there.
TEST(end_process, leaves_a_group_whose_leader_is_gone)
{
    group_leader child;
    ASSERT_TRUE(child.running());
    const auto identity = orvi::platform::identity_of(child.leader());
    ASSERT_TRUE(identity);
    ::kill(child.leader(), SIGKILL);
    child.reap();
    std::error_code ec;
    EXPECT_EQ(orvi::platform::end_process(*identity, end_wait, ec), orvi::platform::process_end::orphans);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(child.member().ended_within(std::chrono::milliseconds(0)));
}

// Each outcome is told in the order given, and a process that took another's
// number over is left alone among those that are ended.
TEST(end_processes, ends_each_and_tells_each_outcome_in_order)
{
    group_leader first;
    group_leader second;
    ASSERT_TRUE(first.running() && second.running());
    const auto one = orvi::platform::identity_of(first.leader());
    const auto two = orvi::platform::identity_of(second.leader());
    ASSERT_TRUE(one && two);
    const orvi::platform::process_identity taken_over{two->id, two->start_time + 1, two->boot};
    const auto endings = orvi::platform::end_processes({*one, taken_over, *two}, end_wait);
    ASSERT_EQ(endings.size(), 3u);
    EXPECT_EQ(endings[0].end, orvi::platform::process_end::ended);
    EXPECT_EQ(endings[1].end, orvi::platform::process_end::another);
    EXPECT_EQ(endings[2].end, orvi::platform::process_end::ended);
    for (const auto& ending : endings) {
        EXPECT_FALSE(ending.ec) << ending.ec.message();
    }
    EXPECT_TRUE(first.member().ended_within(end_wait));
    EXPECT_TRUE(second.member().ended_within(end_wait));
}

} // namespace
