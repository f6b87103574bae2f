/*
 * Undoes what an earlier run left behind, as its record lists it. clean_up reads the record and
 * ends the child processes it lists. Those that outlived the wait or could not be ended are
 * returned together with the recorded routes. A damaged record is deleted instead, and nothing in
 * it is acted on. In every case the run's named files and the record's temporary files are then
 * removed from the record's folder. remove_route takes one recorded route off the system and,
 * unless that fails, out of the record.
 */
#include "shared/leftovers/clean_up.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"
#include "shared/platform/own_folder.hpp"
#include "shared/platform/path_text.hpp"
#include "shared/route/manager.hpp"

namespace orvi::leftovers {

namespace fs = boost::filesystem;

namespace {

constexpr const char* tag = "[leftovers] ";

// Quotes the path for a log line, converted to UTF-8 and escaped.
std::string shown(const fs::path& path)
{
    return "'" + orvi::logging::escaped(orvi::platform::path_to_utf8(path)) + "'";
}

// How long the killed children may take to end, all of them.
constexpr std::chrono::seconds child_wait{2};

// Endings are matched to recorded children by position. Only a child that was signalled but had
// not ended within child_wait, or one that could not be ended, is copied into left. Every other
// outcome, refusal included, leaves the child out.
void end_children(const contents& entries, contents& left)
{
    const auto endings = orvi::platform::end_processes(entries.children, child_wait);
    for (std::size_t at = 0; at < endings.size(); ++at) {
        const auto& child = entries.children[at];
        // Read only by the refused and failed cases.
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

// The files of the run's names, and the record's temporary ones, that are
// the service's own: never a link, a folder or a file with another name.
void remove_files(const fs::path& record_path, const std::vector<std::string>& file_names)
{
    const auto record_name = record_path.filename().string();
    boost::system::error_code ec;
    // When the folder cannot be held, no file in it is touched, listed or not.
    const auto folder = orvi::platform::own_folder::take(record_path.parent_path(), ec);
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << tag << "folder " << shown(record_path.parent_path())
                                 << " could not be held: " << ec.message();
        return;
    }
    for (const auto& entry : folder.entries()) {
        // An entry is a candidate when its name is one of file_names or a temporary name derived
        // from the record's file name.
        const bool named = std::find(file_names.begin(), file_names.end(), entry.name) != file_names.end() ||
                           orvi::platform::own_folder::is_temporary_name(entry.name, record_name);
        if (!named) {
            continue;
        }
        const auto path = shown(record_path.parent_path() / entry.name);
        if (entry.kind != orvi::platform::entry_kind::file || !entry.own) {
            BOOST_LOG_TRIVIAL(warning) << tag << path << " left as it is: not a file of the service's own";
            continue;
        }
        boost::system::error_code remove_error;
        // A failed removal is logged and the loop goes on with the next entry.
        if (folder.remove(entry.name, remove_error)) {
            BOOST_LOG_TRIVIAL(info) << tag << "file of an earlier run removed: " << path;
        } else {
            BOOST_LOG_TRIVIAL(error) << tag << "file of an earlier run " << path
                                     << " could not be removed: " << remove_error.message();
        }
    }
}

} // namespace

std::optional<contents> clean_up(const fs::path& record_path, const std::vector<std::string>& file_names)
{
    // Starts as empty contents rather than nullopt. The result is nullopt only when a damaged
    // record stays on disk, and an exception returns whatever was gathered before it.
    std::optional<contents> left = contents{};
    try {
        contents entries;
        std::string reason;
        switch (read_record(record_path, entries, reason)) {
        case reading::read:
            end_children(entries, *left);
            // Routes are handed back as recorded; none is removed here.
            left->routes = entries.routes;
            break;
        case reading::damaged: {
            boost::system::error_code ec;
            // The error-code overload reports a failure through ec instead of throwing it.
            fs::remove(record_path, ec);
            if (ec) {
                BOOST_LOG_TRIVIAL(error) << tag << "record " << shown(record_path) << " damaged (" << reason
                                         << ") could not be removed (" << ec.message()
                                         << "): nothing in it cleaned up, and nothing can be recorded until it "
                                            "is gone";
                // The one case that yields nullopt.
                left.reset();
            } else {
                BOOST_LOG_TRIVIAL(error) << tag << "record " << shown(record_path) << " damaged (" << reason
                                         << "): removed, nothing in it cleaned up";
            }
            break;
        }
        // With no record there is nothing to end, but the files below are still removed.
        case reading::missing:
            break;
        }
        // Runs after every outcome of the read, a damaged record included.
        remove_files(record_path, file_names);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << "clean-up failed: " << orvi::logging::escaped(e.what());
    }
    return left;
}

// A route the manager reports already gone is dropped from the record just like one it removed.
void remove_route(const orvi::route::route_record& route)
{
    try {
        std::ostringstream text;
        // The route's text is taken first, for every log line below.
        text << route;
        orvi::route::manager routes;
        switch (routes.remove_route(route)) {
        case orvi::route::manager::removal::removed:
            BOOST_LOG_TRIVIAL(info) << tag << "route of an earlier run removed: " << text.str();
            break;
        case orvi::route::manager::removal::failed:
            BOOST_LOG_TRIVIAL(error) << tag << "route of an earlier run could not be removed: " << text.str();
            // Returning here keeps the route in the record when it could not be removed.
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
