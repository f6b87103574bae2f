#include "shared/route/manager.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <boost/log/trivial.hpp>

#include "shared/leftovers/record.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/platform/environment.hpp"
#include "shared/platform/program_search.hpp"
#include "shared/process/command.hpp"

namespace orvi::route {

namespace fs = boost::filesystem;

namespace {

const std::string exists_text = "The route addition failed: The object already exists.\r\n\r\n";
const std::string not_found_text = "The route deletion failed: Element not found.\r\n\r\n";
const std::string elevation_text = "The requested operation requires elevation.\r\n";

bool something_at(const fs::path& path)
{
    boost::system::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

using orvi::logging::escaped;

// The program's path between double quotes; nothing when a double quote in
// the path leaves no way to write it on a command line.
std::optional<std::string> quoted(const fs::path& program)
{
    const auto text = program.string();
    if (text.find('"') != std::string::npos) {
        return std::nullopt;
    }
    return "\"" + text + "\"";
}

std::string command_line(const char* format, const std::string& program, const route_record& route)
{
    return (boost::format(format) % program % route.destination.to_string() % route.netmask.to_string() %
            route.gateway.to_string())
        .str();
}

// What one ADD or DELETE means to the manager.
struct change {
    const char* format;
    const char* doing;     // "adding route: "
    const char* failed;    // "route could not be added: "
    const std::string& harmless_error;
    const char* harmless;  // "route exists"
    const char* done;      // "route added"
};

const change adding{"%1% ADD %2% MASK %3% %4%", "adding route: ", "route could not be added: ", exists_text,
                    "route exists", "route added"};
const change removing{"%1% DELETE %2% MASK %3% %4%", "removing route: ", "route could not be removed: ",
                      not_found_text, "route does not exist", "route removed"};

enum class outcome { failed, harmless, done };

} // namespace

fs::path find_route_executable()
{
    const auto name = orvi::platform::program_file_name("ROUTE");
    const auto bundled = orvi::platform::bundled_program(name);
    if (something_at(bundled)) {
        return bundled;
    }
    const auto found = orvi::platform::search_path(name);
    if (something_at(found)) {
        return found;
    }
    auto system_root = orvi::platform::environment_variable("SystemRoot");
    if (!system_root) {
        BOOST_LOG_TRIVIAL(debug) << "[route_manager] 'SystemRoot' environmental variable does not exist; "
                                    "pretending it points to 'C:\\Windows'";
        system_root = "C:\\Windows";
    }
    if (!something_at(fs::path(*system_root))) {
        BOOST_LOG_TRIVIAL(error)
            << "[route_manager] 'SystemRoot' environmental variable does not point to an existing directory";
        BOOST_LOG_TRIVIAL(fatal) << "[route_manager] " << name << ": executable not found";
        return {};
    }
    const fs::path candidate = fs::path(*system_root) / "System32" / name;
    if (something_at(candidate)) {
        return candidate;
    }
    BOOST_LOG_TRIVIAL(fatal) << "[route_manager] " << name << ": executable not found in '"
                             << (fs::path("%SystemRoot%") / "System32" / name).string() << "'";
    return {};
}

namespace {

// Runs one ADD or DELETE and reads ROUTE's answer; logs as it goes.
outcome run_change(const change& kind, const route_record& route, manager& self)
{
    const auto program = find_route_executable();
    if (!something_at(program)) {
        return outcome::failed;
    }
    std::ostringstream shown;
    shown << route;
    BOOST_LOG_TRIVIAL(info) << "[route_manager] " << kind.doing << shown.str();
    const auto quoted_program = quoted(program);
    if (!quoted_program) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] " << kind.failed << "ROUTE path holds a double quote: "
                                 << escaped(program.string());
        return outcome::failed;
    }
    const auto command = command_line(kind.format, *quoted_program, route);
    BOOST_LOG_TRIVIAL(trace) << "[route_manager] " << command;

    orvi::process::command_result result;
    try {
        result = orvi::process::run_command(command, manager::time_limit);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] " << kind.failed << "ROUTE could not be run: " << escaped(e.what());
        return outcome::failed;
    }

    if (result.std_err == kind.harmless_error) {
        BOOST_LOG_TRIVIAL(warning) << "[route_manager] " << kind.failed << kind.harmless;
        return outcome::harmless;
    }
    if (result.std_out == elevation_text) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] " << kind.failed << "no elevated privileges";
        return outcome::failed;
    }
    if (result.std_out.find("OK") != std::string::npos || result.std_out.find("Correcto") != std::string::npos) {
        return outcome::done;
    }
    BOOST_LOG_TRIVIAL(error) << "[route_manager] " << kind.failed << "unknown error";
    if (!result.std_out.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] route (std out): " << escaped(result.std_out);
    }
    if (!result.std_err.empty()) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] route (std err): " << escaped(result.std_err);
    }
    const auto table = self.print();
    BOOST_LOG_TRIVIAL(error) << "[route_manager] route table: \n" << escaped(table);
    return outcome::failed;
}

} // namespace

bool manager::add(const route_record& route)
{
    // Not made unless a crash would leave it recorded.
    auto& leftovers = orvi::leftovers::record::instance();
    std::string why;
    if (!leftovers.add_route(route, &why)) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] " << adding.failed << why;
        return true;
    }
    switch (run_change(adding, route, *this)) {
    case outcome::failed:
        leftovers.remove_route(route);
        return true;
    case outcome::harmless:
        // Not ours: it stays after us.
        leftovers.remove_route(route);
        return false;
    case outcome::done:
        break;
    }
    added_routes.push_back(route);
    BOOST_LOG_TRIVIAL(info) << "[route_manager] " << adding.done;
    return false;
}

bool manager::remove(const route_record& route)
{
    return remove_route(route) == removal::failed;
}

manager::removal manager::remove_route(const route_record& route)
{
    switch (run_change(removing, route, *this)) {
    case outcome::failed:
        return removal::failed;
    case outcome::harmless:
        return removal::absent;
    case outcome::done:
        break;
    }
    // The record holds one entry for each time this manager added the route.
    auto& leftovers = orvi::leftovers::record::instance();
    const auto first_removed = std::remove(added_routes.begin(), added_routes.end(), route);
    const auto times_added = std::distance(first_removed, added_routes.end());
    added_routes.erase(first_removed, added_routes.end());
    for (auto i = decltype(times_added){0}; i < times_added; ++i) {
        leftovers.remove_route(route);
    }
    BOOST_LOG_TRIVIAL(info) << "[route_manager] " << removing.done;
    return removal::removed;
}

std::string manager::print()
{
    const auto program = quoted(find_route_executable());
    try {
        if (!program) {
            throw std::runtime_error("ROUTE path holds a double quote");
        }
        return orvi::process::run_command((boost::format("%1% PRINT") % *program).str(), time_limit).std_out;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[route_manager] route table could not be printed: " << escaped(e.what());
        return {};
    }
}

manager::~manager()
{
    try {
        BOOST_LOG_TRIVIAL(trace) << "[route_manager] ~manager";
    } catch (...) {
    }
    // One removal per route, however often it was added.
    std::vector<route_record> routes;
    for (const auto& route : added_routes) {
        if (std::find(routes.begin(), routes.end(), route) == routes.end()) {
            routes.push_back(route);
        }
    }
    for (const auto& route : routes) {
        try {
            // Gone already: nothing is left behind.
            if (remove_route(route) == removal::absent) {
                orvi::leftovers::record::instance().remove_route(route);
            }
        } catch (...) {
            // Only logging can throw here; the next route is still removed.
        }
    }
}

} // namespace orvi::route
