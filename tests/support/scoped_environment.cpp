/*
 * Remembers an environment variable's value when built and puts it back when destroyed, unsetting
 * it if it had none; set and unset change the variable in between.
 */
#include "tests/support/scoped_environment.hpp"

#include <cstdlib>

namespace orvi::test {

scoped_environment_variable::scoped_environment_variable(std::string name) : name_(std::move(name))
{
    // Null for an unset variable leaves previous_ empty, so the destructor unsets it.
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
}

scoped_environment_variable::~scoped_environment_variable()
{
    set(previous_);
}

void scoped_environment_variable::set(const std::string& value)
{
    ::setenv(name_.c_str(), value.c_str(), 1);
}

void scoped_environment_variable::set(const std::optional<std::string>& value)
{
    if (value) {
        set(*value);
    } else {
        unset();
    }
}

void scoped_environment_variable::unset()
{
    ::unsetenv(name_.c_str());
}

} // namespace orvi::test
