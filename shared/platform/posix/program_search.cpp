/*
 * Finds an executable by name, either in the folders of PATH in order or beside the running
 * program's own executable. A candidate counts only when it is a regular file that the process may
 * execute, and an empty path means none was found.
 */
#include "shared/platform/program_search.hpp"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "shared/platform/environment.hpp"

namespace orvi::platform {

namespace fs = boost::filesystem;

namespace {

bool is_program(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

fs::path search_path(const std::string& file_name)
{
    const auto path = environment_variable("PATH");
    if (!path || file_name.empty()) {
        return {};
    }
    std::string::size_type begin = 0;
    for (;;) {
        const auto end = path->find(':', begin);
        // Splits PATH on ':'. For example, "/usr/bin::/bin" gives "/usr/bin", "" and "/bin", and
        // the empty entry is skipped rather than read as the working folder.
        const auto folder = path->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / file_name;
            if (is_program(candidate)) {
                return candidate;
            }
        }
        if (end == std::string::npos) {
            return {};
        }
        begin = end + 1;
    }
}

fs::path bundled_program(const std::string& file_name)
{
    const fs::path candidate = executable_directory() / file_name;
    return is_program(candidate) ? candidate : fs::path();
}

} // namespace orvi::platform
