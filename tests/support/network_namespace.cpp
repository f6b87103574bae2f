/*
 * Detaches the calling process into a new network namespace with unshare, then brings its loopback
 * interface up. A new namespace starts with lo down, so this uses the interface flag ioctls on a
 * throwaway datagram socket.
 */
#include "tests/support/network_namespace.hpp"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvi::test {

std::string enter_private_network_namespace()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    ifreq request{};
    // Copies at most IFNAMSIZ-1 bytes, so the value-initialised request keeps a terminating zero.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string failure;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        failure = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
    } else {
        // The current flags are read first and IFF_UP is added, so the other flags are kept.
        request.ifr_flags |= IFF_UP;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            failure = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
        }
    }
    ::close(fd);
    return failure;
}

} // namespace orvi::test
