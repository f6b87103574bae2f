#pragma once

#include <optional>
#include <string>

namespace orvi::test {

// Processes whose parent is this process, zombies included.
int child_process_count();
// Descriptors open in this process.
int open_descriptor_count();
// True while some process is in the process group.
bool process_group_alive(int group);
// True while the process exists (a zombie counts).
bool process_exists(int id);

// Sets (or with no value, unsets) an environment variable for the object's
// lifetime; the previous value comes back afterwards.
class scoped_environment {
public:
    scoped_environment(std::string name, const std::optional<std::string>& value);
    ~scoped_environment();
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

} // namespace orvi::test
