#pragma once

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

#include <unistd.h>

namespace orvi::platform {

// Closes the descriptor when it goes out of scope.
class descriptor {
public:
    explicit descriptor(int fd)
        : fd_(fd)
    {
    }
    ~descriptor()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

enum class read_end { read, failed, too_large };

// Appends what is left of fd to text, never more than limit bytes in all
// (text's own included); failed leaves errno as the read set it.
inline read_end read_to_end(int fd, std::string& text,
                            std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return read_end::failed;
        }
        if (got == 0) {
            return read_end::read;
        }
        if (text.size() > limit || static_cast<std::size_t>(got) > limit - text.size()) {
            return read_end::too_large;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Writes size bytes to fd, again after an interruption or a partial write;
// the bytes written, fewer than size when a write failed (errno says why).
inline std::size_t write_counted(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data + done, size - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = EIO;
            }
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}

// write_counted; false when the bytes could not all be written.
inline bool write_all(int fd, const char* data, std::size_t size)
{
    return write_counted(fd, data, size) == size;
}

} // namespace orvi::platform
