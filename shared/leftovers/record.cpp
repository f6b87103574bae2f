#include "shared/leftovers/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/data_folder.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/platform/private_file.hpp"

namespace orvi::leftovers {

namespace {

const std::string header = "leftovers 1";

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> words;
    std::size_t begin = 0;
    for (;;) {
        const auto end = line.find(' ', begin);
        words.push_back(line.substr(begin, end - begin));
        if (end == std::string::npos) {
            return words;
        }
        begin = end + 1;
    }
}

// A decimal number without sign or leading zero that fits.
template <typename Number>
std::optional<Number> number(const std::string& text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    Number value{};
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// One entry line into entries; false when it is none.
bool read_entry(const std::string& line, contents& entries)
{
    const auto words = words_of(line);
    if (words.size() == 4 && words[0] == "route") {
        boost::system::error_code error;
        orvi::route::route_record route(words[1], words[2], words[3], error);
        if (error) {
            return false;
        }
        entries.routes.push_back(route);
        return true;
    }
    // The form without the boot is the one of a system without boot
    // identities, and of earlier records.
    if ((words.size() == 3 || words.size() == 4) && words[0] == "child") {
        const auto id = number<int>(words[1]);
        const auto start_time = number<std::uint64_t>(words[2]);
        const std::string boot = words.size() == 4 ? words[3] : "";
        if (!id || *id <= 0 || !start_time || (words.size() == 4 && !orvi::platform::is_boot_identity(boot))) {
            return false;
        }
        const orvi::platform::process_identity child{*id, *start_time, boot};
        if (std::find(entries.children.begin(), entries.children.end(), child) == entries.children.end()) {
            entries.children.push_back(child);
        }
        return true;
    }
    return false;
}

} // namespace

std::string to_text(const contents& entries)
{
    std::string text = header + "\n";
    for (const auto& route : entries.routes) {
        text += "route " + route.destination.to_string() + " " + route.netmask.to_string() + " " +
                route.gateway.to_string() + "\n";
    }
    for (const auto& child : entries.children) {
        text += "child " + std::to_string(child.id) + " " + std::to_string(child.start_time);
        if (!child.boot.empty()) {
            text += " " + child.boot;
        }
        text += "\n";
    }
    return text;
}

std::optional<contents> from_text(const std::string& text, std::string& reason)
{
    if (text.size() > size_limit) {
        reason = "longer than " + std::to_string(size_limit) + " bytes";
        return std::nullopt;
    }
    if (text.empty() || text.back() != '\n') {
        reason = "not ended by a line feed";
        return std::nullopt;
    }
    contents entries;
    std::size_t begin = 0;
    for (std::size_t number = 1; begin < text.size(); ++number) {
        const auto end = text.find('\n', begin);
        const auto line = text.substr(begin, end - begin);
        begin = end + 1;
        const bool known = number == 1 ? line == header : read_entry(line, entries);
        if (!known) {
            reason = "line " + std::to_string(number) + " is not a record line: " + orvi::logging::escaped(line);
            return std::nullopt;
        }
        if (entries.routes.size() > route_limit) {
            reason = "more than " + std::to_string(route_limit) + " routes";
            return std::nullopt;
        }
        if (entries.children.size() > child_limit) {
            reason = "more than " + std::to_string(child_limit) + " children";
            return std::nullopt;
        }
    }
    return entries;
}

reading read_record(const boost::filesystem::path& path, contents& entries, std::string& reason)
{
    std::string text;
    boost::system::error_code ec;
    switch (orvi::platform::read_service_file(path, text, ec, size_limit)) {
    case orvi::platform::file_read::missing:
        return reading::missing;
    case orvi::platform::file_read::refused:
        reason = "not a file of the service's own";
        return reading::damaged;
    case orvi::platform::file_read::failed:
        reason = ec == boost::system::errc::file_too_large
                     ? "longer than " + std::to_string(size_limit) + " bytes"
                     : "cannot be read: " + ec.message();
        return reading::damaged;
    case orvi::platform::file_read::read:
        break;
    }
    auto read = from_text(text, reason);
    if (!read) {
        return reading::damaged;
    }
    entries = std::move(*read);
    return reading::read;
}

record& record::instance()
{
    static record* const one = new record();
    return *one;
}

void record::open(const boost::filesystem::path& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    write();
}

bool record::add_route(const orvi::route::route_record& route)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.routes.size() >= route_limit) {
        return false;
    }
    entries_.routes.push_back(route);
    write();
    return true;
}

void record::remove_route(const orvi::route::route_record& route)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find(entries_.routes.begin(), entries_.routes.end(), route);
    if (found == entries_.routes.end()) {
        return;
    }
    entries_.routes.erase(found);
    write();
}

void record::add_child(const orvi::platform::process_identity& child)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& children = entries_.children;
    if (std::find(children.begin(), children.end(), child) != children.end()) {
        return;
    }
    if (children.size() >= child_limit) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] process " << child.id << " not recorded: the record holds "
                                 << child_limit << " processes";
        return;
    }
    children.push_back(child);
    write();
}

void record::remove_child(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An earlier run's process with the same id comes first.
    auto& children = entries_.children;
    const auto found = std::find_if(children.rbegin(), children.rend(),
                                    [id](const orvi::platform::process_identity& child) { return child.id == id; });
    if (found == children.rend()) {
        return;
    }
    children.erase(std::next(found).base());
    write();
}

contents record::entries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void record::write()
{
    if (path_.empty()) {
        return;
    }
    boost::system::error_code ec;
    if (orvi::platform::replace_private_file(path_, to_text(entries_), ec) != orvi::platform::write_stage::none) {
        BOOST_LOG_TRIVIAL(error) << "[leftovers] record " << orvi::logging::escaped(orvi::platform::path_to_utf8(path_))
                                 << " could not be written: " << ec.message();
    }
}

} // namespace orvi::leftovers
