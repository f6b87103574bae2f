#include "shared/platform/event_log_writer.hpp"

#include <syslog.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <mutex>

namespace orvi::platform::detail {

namespace {

std::string narrow(const std::wstring& text)
{
    std::string result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        char buffer[MB_LEN_MAX];
        std::mbstate_t state{};
        const std::size_t n = std::wcrtomb(buffer, c, &state);
        if (n == static_cast<std::size_t>(-1)) {
            result += '?';
        } else {
            result.append(buffer, n);
        }
    }
    return result;
}

std::mutex log_mutex;

} // namespace

bool write_event(const std::wstring& source, event_type type, const std::wstring&, const std::wstring& second)
{
    // The first string is the source's name, which syslog's ident carries.
    const std::string ident = narrow(source);
    const std::string message = narrow(second);
    const int priority = type == event_type::error ? LOG_ERR : LOG_INFO;

    std::lock_guard<std::mutex> lock(log_mutex);
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", message.c_str());
    ::closelog();
    std::fprintf(stderr, "%s: %s\n", ident.c_str(), message.c_str());
    std::fflush(stderr);
    return true;
}

} // namespace orvi::platform::detail
