#pragma once

#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace orvi::test {

// A fresh folder set as ProgramData for the lifetime of the object; the
// previous value is restored and the folder removed afterwards.
class temporary_program_data {
public:
    temporary_program_data();
    ~temporary_program_data();
    temporary_program_data(const temporary_program_data&) = delete;
    temporary_program_data& operator=(const temporary_program_data&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    // $ProgramData/ORVI/VPN Client
    boost::filesystem::path data_directory() const;

private:
    boost::filesystem::path path_;
    std::optional<std::string> previous_;
};

// Fixture that gives every test its own ProgramData.
class program_data_test : public ::testing::Test {
protected:
    temporary_program_data program_data_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const boost::filesystem::path& path);
// Writes a whole file, creating parent folders.
void write_file(const boost::filesystem::path& path, const std::string& text);

} // namespace orvi::test
