/*
 * Gives a test a fresh ProgramData folder under the temporary directory and restores the
 * variable's old value afterwards. It also has helpers that read and write whole files.
 */
#include "tests/support/program_data.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>

namespace orvi::test {

namespace fs = boost::filesystem;

temporary_program_data::temporary_program_data()
{
    if (const char* old = std::getenv("ProgramData")) {
        previous_ = old;
    }
    // Each % becomes a random hex digit, so tests running at the same time get separate folders.
    path_ = fs::temp_directory_path() / fs::unique_path("orvi-test-%%%%-%%%%-%%%%");
    fs::create_directories(path_);
    ::setenv("ProgramData", path_.string().c_str(), 1);
}

temporary_program_data::~temporary_program_data()
{
    if (previous_) {
        ::setenv("ProgramData", previous_->c_str(), 1);
    } else {
        ::unsetenv("ProgramData");
    }
    boost::system::error_code ignored;
    // Errors are ignored so the destructor never throws.
    fs::remove_all(path_, ignored);
}

fs::path temporary_program_data::data_directory() const
{
    return path_ / "ORVI" / "VPN Client";
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string.
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // trunc replaces any earlier content.
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace orvi::test
