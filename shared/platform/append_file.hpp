#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::platform {

class own_folder;

// A file that lines are appended to. Each append is one write at the end of
// the file, so lines appended from several threads at once stay whole.
class append_file {
public:
    append_file() = default;
    ~append_file();
    append_file(const append_file&) = delete;
    append_file& operator=(const append_file&) = delete;

    // Creates the entry name of folder, through it (never by a path), empty,
    // readable and writable by its owner (and the system's administrators)
    // only from the start, whatever the umask; a file of that name is
    // replaced, a link in its place is not followed. Closes the file held
    // before. On a failure ec is set and nothing is open.
    void open(const own_folder& folder, const std::string& name, boost::system::error_code& ec);
    bool is_open() const { return handle_ != closed; }
    // The bytes written: all of them, or fewer (none when no file is open)
    // with ec set to why the rest were not.
    std::size_t append(const char* data, std::size_t size, boost::system::error_code& ec);
    // Cuts the file to its first size bytes; false with ec set when it cannot be.
    bool truncate(std::uint64_t size, boost::system::error_code& ec);
    void close();

private:
    static constexpr std::intptr_t closed = -1;
    std::intptr_t handle_ = closed; // descriptor or HANDLE
};

// The standard output's descriptor of the C runtime.
constexpr int standard_output = 1;

// Writes the bytes to an open descriptor of the C runtime (standard output,
// a pipe, a file) with one write call, more only when the system takes part
// of them; false when they could not all be written. Lines written this way
// from several threads stay whole (within the pipe's atomic size).
bool write_descriptor(int descriptor, const char* data, std::size_t size);

} // namespace orvi::platform
