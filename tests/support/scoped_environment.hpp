#pragma once

#include <optional>
#include <string>

namespace orvi::test {

// An environment variable that a test may set or unset; its value from
// before is restored when the object goes.
class scoped_environment_variable {
public:
    explicit scoped_environment_variable(std::string name);
    ~scoped_environment_variable();
    scoped_environment_variable(const scoped_environment_variable&) = delete;
    scoped_environment_variable& operator=(const scoped_environment_variable&) = delete;

    void set(const std::string& value);
    void set(const char* value) { set(std::string(value)); }
    void set(const std::optional<std::string>& value);
    void unset();
    // The value from before.
    const std::optional<std::string>& previous() const { return previous_; }

private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace orvi::test
