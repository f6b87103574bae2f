/*
 * Puts the process into a new network namespace and brings its loopback interface up, returning
 * the first failure as text.
 */
#include "tests/support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

namespace orvi::test {

std::string enter_private_network()
{
    std::size_t threads = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++threads;
    }
    // unshare moves only the calling thread, so with more threads some would stay in the old
    // namespace.
    if (threads != 1) {
        return "the process has " + std::to_string(threads) + " threads";
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    // Zeroed, so the name copied with at most IFNAMSIZ-1 characters stays terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    // A new namespace's loopback starts down: its flags are read and written back with IFF_UP
    // added.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    // Empty when both ioctls succeeded.
    return failure;
}

} // namespace orvi::test
