#include "shared/leftovers/clean_up.hpp"

#include <chrono>
#include <exception>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/route/manager.hpp"

namespace orvi::leftovers {

namespace fs = boost::filesystem;

namespace {

constexpr const char* tag = "[leftovers] ";

std::string shown(const fs::path& path)
{
    return "'" + orvi::logging::escaped(orvi::platform::path_to_utf8(path)) + "'";
}

// How long the killed children may take to end, all of them.
constexpr std::chrono::seconds child_wait{2};

void end_children(const contents& entries, contents& left)
{
    const auto endings = orvi::platform::end_processes(entries.children, child_wait);
    for (std::size_t at = 0; at < endings.size(); ++at) {
        const auto& child = entries.children[at];
        const auto& ec = endings[at].ec;
        const auto process = "process " + std::to_string(child.id) + " of an earlier run";
        switch (endings[at].end) {
        case orvi::platform::process_end::ended:
            BOOST_LOG_TRIVIAL(info) << tag << process << " ended";
            break;
        case orvi::platform::process_end::signalled:
            BOOST_LOG_TRIVIAL(error) << tag << process << " was killed but had not ended after "
                                     << child_wait.count() << " s";
            left.children.push_back(child);
            break;
        case orvi::platform::process_end::gone:
            BOOST_LOG_TRIVIAL(info) << tag << process << " had ended already";
            break;
        case orvi::platform::process_end::orphans:
            BOOST_LOG_TRIVIAL(warning) << tag << process << " gone; the processes left in its group are not "
                                       << "ended: nothing shows the group is still its";
            break;
        case orvi::platform::process_end::another:
            BOOST_LOG_TRIVIAL(info) << tag << process << " had ended already; its number is another process's "
                                    << "now, left alone";
            break;
        case orvi::platform::process_end::other_boot:
            BOOST_LOG_TRIVIAL(info) << tag << process << " left alone: recorded in another boot or without one";
            break;
        case orvi::platform::process_end::not_a_child:
            BOOST_LOG_TRIVIAL(warning) << tag << process << " left alone: never a child of this service (the "
                                       << "first process, this service, its parent or their groups)";
            break;
        case orvi::platform::process_end::refused:
            BOOST_LOG_TRIVIAL(error) << tag << process << " may not be ended (" << ec.message()
                                     << "): no longer recorded";
            break;
        case orvi::platform::process_end::failed:
            BOOST_LOG_TRIVIAL(error) << tag << process << " could not be ended: " << ec.message();
            left.children.push_back(child);
            break;
        }
    }
}

bool starts_with(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Files, and links (never followed), whose names are the run's; no folder.
void remove_files(const fs::path& record_path, const std::string& file_prefix)
{
    const auto record_name = record_path.filename().string();
    boost::system::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator entry(record_path.parent_path(), ec), end; !ec && entry != end;
         entry.increment(ec)) {
        const auto name = entry->path().filename().string();
        const bool temporary = starts_with(name, record_name + ".") && ends_with(name, ".tmp");
        if (!starts_with(name, file_prefix) && !temporary) {
            continue;
        }
        boost::system::error_code status_error;
        const auto status = fs::symlink_status(entry->path(), status_error);
        if (!status_error && (fs::is_regular_file(status) || fs::is_symlink(status))) {
            found.push_back(entry->path());
        }
    }
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << tag << "folder " << shown(record_path.parent_path())
                                 << " could not be read: " << ec.message();
    }
    for (const auto& path : found) {
        boost::system::error_code remove_error;
        fs::remove(path, remove_error);
        if (remove_error) {
            BOOST_LOG_TRIVIAL(error) << tag << "file of an earlier run " << shown(path)
                                     << " could not be removed: " << remove_error.message();
        } else {
            BOOST_LOG_TRIVIAL(info) << tag << "file of an earlier run removed: " << shown(path);
        }
    }
}

} // namespace

std::optional<contents> clean_up(const fs::path& record_path, const std::string& file_prefix)
{
    std::optional<contents> left = contents{};
    try {
        contents entries;
        std::string reason;
        switch (read_record(record_path, entries, reason)) {
        case reading::read:
            end_children(entries, *left);
            left->routes = entries.routes;
            break;
        case reading::damaged: {
            boost::system::error_code ec;
            fs::remove(record_path, ec);
            if (ec) {
                BOOST_LOG_TRIVIAL(error) << tag << "record " << shown(record_path) << " damaged (" << reason
                                         << ") could not be removed (" << ec.message()
                                         << "): nothing in it cleaned up, and nothing can be recorded until it "
                                            "is gone";
                left.reset();
            } else {
                BOOST_LOG_TRIVIAL(error) << tag << "record " << shown(record_path) << " damaged (" << reason
                                         << "): removed, nothing in it cleaned up";
            }
            break;
        }
        case reading::missing:
            break;
        }
        remove_files(record_path, file_prefix);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << "clean-up failed: " << orvi::logging::escaped(e.what());
    }
    return left;
}

void remove_route(const orvi::route::route_record& route)
{
    try {
        std::ostringstream text;
        text << route;
        orvi::route::manager routes;
        switch (routes.remove_route(route)) {
        case orvi::route::manager::removal::removed:
            BOOST_LOG_TRIVIAL(info) << tag << "route of an earlier run removed: " << text.str();
            break;
        case orvi::route::manager::removal::failed:
            BOOST_LOG_TRIVIAL(error) << tag << "route of an earlier run could not be removed: " << text.str();
            return;
        case orvi::route::manager::removal::absent:
            BOOST_LOG_TRIVIAL(info) << tag << "route of an earlier run gone already: " << text.str();
            break;
        }
        record::instance().remove_route(route);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << "route removal failed: " << orvi::logging::escaped(e.what());
    }
}

} // namespace orvi::leftovers
