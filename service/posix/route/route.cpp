// ROUTE for Linux: the route command line that velmod's route manager speaks
// (ADD / DELETE dst MASK mask gw, PRINT), carried out with iproute2's "ip",
// answered with the texts the manager reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "shared/platform/posix/descriptor.hpp"

namespace {

const char* const success_text = " OK!\r\n";
const char* const exists_text = "The route addition failed: The object already exists.\r\n\r\n";
const char* const not_found_text = "The route deletion failed: Element not found.\r\n\r\n";
const char* const elevation_text = "The requested operation requires elevation.\r\n";
const char* const usage_text =
    "Manipulates network routing tables.\r\n\r\n"
    "ROUTE ADD destination MASK netmask gateway\r\n"
    "ROUTE DELETE destination MASK netmask gateway\r\n"
    "ROUTE PRINT\r\n";

struct ran {
    int status = -1; // exit code; -1 when ip could not be run
    std::string out;
    std::string err;
};

void write_all(int fd, const std::string& text)
{
    orvi::platform::write_all(fd, text.data(), text.size());
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return text;
}

const char* ip_program()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

// Runs ip with the arguments (no shell, C locale), capturing both streams.
ran run_ip(const std::vector<std::string>& arguments)
{
    ran result;
    const char* program = ip_program();
    if (program == nullptr) {
        result.err = "ip not found";
        return result;
    }
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.err = std::strerror(errno);
        return result;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.err = std::strerror(errno);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (child < 0) {
        result.err = std::strerror(errno);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return result;
    }
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::string* targets[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (const auto& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct network {
    int family;
    std::string destination;
    int prefix;
    std::string gateway;
};

std::optional<std::array<unsigned char, 16>> parse(int family, const std::string& text)
{
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(family, text.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return bytes;
}

// Destination, mask and gateway of one family; the mask contiguous and no
// destination bit outside it.
std::optional<network> parse_network(const std::string& destination, const std::string& mask,
                                      const std::string& gateway)
{
    for (const int family : {AF_INET, AF_INET6}) {
        const auto d = parse(family, destination);
        const auto m = parse(family, mask);
        const auto g = parse(family, gateway);
        if (!d || !m || !g) {
            continue;
        }
        const std::size_t size = family == AF_INET ? 4 : 16;
        int prefix = 0;
        bool ended = false;
        for (std::size_t i = 0; i < size; ++i) {
            for (int bit = 7; bit >= 0; --bit) {
                const bool set = ((*m)[i] >> bit) & 1;
                if (set && ended) {
                    return std::nullopt;
                }
                if (set) {
                    ++prefix;
                } else {
                    ended = true;
                }
            }
            if (((*d)[i] & ~(*m)[i]) != 0) {
                return std::nullopt;
            }
        }
        char text[INET6_ADDRSTRLEN];
        network result{family, "", prefix, ""};
        result.destination = ::inet_ntop(family, d->data(), text, sizeof(text));
        result.gateway = ::inet_ntop(family, g->data(), text, sizeof(text));
        return result;
    }
    return std::nullopt;
}

// ip's own message, one line, without its prefix; never a success word.
std::string reason(const std::string& err)
{
    std::string text = err.substr(0, err.find('\n'));
    for (const std::string prefix : {"RTNETLINK answers: ", "Error: "}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text.erase(0, prefix.size());
        }
    }
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
               text.end());
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty() || text.find("OK") != std::string::npos || text.find("Correcto") != std::string::npos) {
        text = "unknown error";
    }
    return text + ".";
}

int change(bool add, const std::string& destination, const std::string& mask, const std::string& gateway)
{
    const std::string failed = add ? "The route addition failed: " : "The route deletion failed: ";
    const auto route = parse_network(destination, mask, gateway);
    if (!route) {
        write_all(STDERR_FILENO, failed + "The parameter is incorrect.\r\n\r\n");
        return 1;
    }
    const auto result = run_ip({route->family == AF_INET ? "-4" : "-6", "route", add ? "add" : "del",
                                route->destination + "/" + std::to_string(route->prefix), "via", route->gateway});
    if (result.status == 0) {
        write_all(STDOUT_FILENO, success_text);
        return 0;
    }
    if (result.err.find("Operation not permitted") != std::string::npos) {
        write_all(STDOUT_FILENO, elevation_text);
        return 1;
    }
    if (add && result.err.find("File exists") != std::string::npos) {
        write_all(STDERR_FILENO, exists_text);
        return 1;
    }
    if (!add && result.err.find("No such process") != std::string::npos) {
        write_all(STDERR_FILENO, not_found_text);
        return 1;
    }
    write_all(STDERR_FILENO, failed + reason(result.err) + "\r\n\r\n");
    return 1;
}

std::string with_crlf(const std::string& text)
{
    std::string result;
    for (const char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

int print()
{
    const std::string rule(75, '=');
    std::string table;
    bool any = false;
    for (const auto& [family, title] : {std::pair<const char*, const char*>{"-4", "IPv4 Route Table"},
                                        std::pair<const char*, const char*>{"-6", "IPv6 Route Table"}}) {
        const auto result = run_ip({family, "route", "show", "table", "main"});
        table += rule + "\r\n" + title + "\r\n" + rule + "\r\n";
        if (result.status == 0) {
            table += with_crlf(result.out);
            any = true;
        }
        table += rule + "\r\n";
    }
    if (!any) {
        write_all(STDERR_FILENO, "The routing table could not be read.\r\n");
        return 1;
    }
    write_all(STDOUT_FILENO, table);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // ip's messages in English, whatever the caller's locale.
    ::setenv("LC_ALL", "C", 1);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const std::string verb = arguments.empty() ? std::string() : upper(arguments[0]);
    if (verb == "PRINT" && arguments.size() == 1) {
        return print();
    }
    if ((verb == "ADD" || verb == "DELETE") && arguments.size() == 5 && upper(arguments[2]) == "MASK") {
        return change(verb == "ADD", arguments[1], arguments[3], arguments[4]);
    }
    write_all(STDOUT_FILENO, usage_text);
    return 1;
}
