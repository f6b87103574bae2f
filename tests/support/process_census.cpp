/*
 * Counts what a test leaves behind by reading /proc: processes whose parent is this one, and
 * descriptors open here. Both counts leave out the sanitizer's symbolizer and the pipes to it,
 * which the test did not make. Other functions check whether a process or a group exists by
 * sending signal 0, and scoped_environment sets a variable for a scope.
 */
#include "tests/support/process_census.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <boost/filesystem.hpp>

namespace orvi::test {

namespace {

namespace fs = boost::filesystem;

// The children of this process, by id, but the sanitizers' symbolizer, which
// goes to helpers: a sanitizer run starts it to name the frames of a report
// (a suppressed one too), so it is not the test's.
std::vector<std::string> own_children(std::vector<std::string>& helpers)
{
    std::vector<std::string> children;
    const std::string own = std::to_string(::getpid());
    // Only numeric entries are processes; each one's status file is read for its Name and PPid
    // lines.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status((entry.path() / "status").string());
        std::string command;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) {
                // Name comes before PPid in a status file, so command is known by the time the
                // parent is checked.
                std::istringstream(line.substr(5)) >> command;
            } else if (line.rfind("PPid:", 0) == 0) {
                std::string parent;
                std::istringstream(line.substr(5)) >> parent;
                if (parent != own) {
                    // A process with another parent is skipped. So is one that vanished: its
                    // stream yields no lines at all.
                    break;
                }
                const bool helper = command.rfind("llvm-symbolizer", 0) == 0 || command == "addr2line";
                (helper ? helpers : children).push_back(name);
                break;
            }
        }
    }
    return children;
}

// What a descriptor refers to ("pipe:[123]", a path, ...).
std::string target_of(const fs::path& link)
{
    boost::system::error_code error;
    // On error the path is empty, so an unreadable link yields an empty string.
    return fs::read_symlink(link, error).string();
}

} // namespace

int child_process_count()
{
    std::vector<std::string> helpers;
    return static_cast<int>(own_children(helpers).size());
}

int open_descriptor_count()
{
    // The pipes to a symbolizer are the sanitizer's, not the test's.
    std::vector<std::string> helpers;
    own_children(helpers);
    std::set<std::string> helper_pipes;
    for (const auto& helper : helpers) {
        boost::system::error_code error;
        for (fs::directory_iterator it("/proc/" + helper + "/fd", error), end; !error && it != end;
             it.increment(error)) {
            // Every target of the helper's descriptors is collected, so a pipe this process shares
            // with it can be recognised.
            helper_pipes.insert(target_of(it->path()));
        }
    }
    int count = 0;
    boost::system::error_code error;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
        const std::string target = target_of(it->path());
        // Only pipes are skipped, and only those a helper also holds; every other descriptor
        // counts as one.
        count += target.rfind("pipe:", 0) == 0 && helper_pipes.count(target) ? 0 : 1;
    }
    return count;
}

bool process_group_alive(int group)
{
    // Signal 0 tests for existence without sending anything; EPERM means the group exists but may
    // not be signalled from here.
    return ::killpg(group, 0) == 0 || errno == EPERM;
}

bool process_exists(int id)
{
    return ::kill(id, 0) == 0 || errno == EPERM;
}

scoped_environment::scoped_environment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name))
{
    // The old value is saved before the change, so the destructor can restore it or unset the
    // variable.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

scoped_environment::~scoped_environment()
{
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

} // namespace orvi::test
