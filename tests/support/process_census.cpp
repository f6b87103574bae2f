#include "tests/support/process_census.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>

namespace orvi::test {

int child_process_count()
{
    int count = 0;
    const std::string own = std::to_string(::getpid());
    for (const auto& entry : boost::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream status((entry.path() / "status").string());
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("PPid:", 0) == 0) {
                std::istringstream fields(line.substr(5));
                std::string parent;
                fields >> parent;
                count += parent == own ? 1 : 0;
                break;
            }
        }
    }
    return count;
}

int open_descriptor_count()
{
    int count = 0;
    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

bool process_group_alive(int group)
{
    return ::killpg(group, 0) == 0 || errno == EPERM;
}

bool process_exists(int id)
{
    return ::kill(id, 0) == 0 || errno == EPERM;
}

scoped_environment::scoped_environment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name))
{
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
