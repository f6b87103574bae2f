#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/route/imanager.hpp"
#include "shared/route/route_record.hpp"

namespace orvi::route {

// The system's ROUTE program, looked up anew at every call: the copy that
// comes with this service (where the platform has one), the search path, then
// the System32 folder of %SystemRoot%. The empty path when there is none; the
// reason is logged.
boost::filesystem::path find_route_executable();

// Changes the routing table through the ROUTE program and removes, when it is
// destroyed, every route it added. Each route it adds is in the record of
// leftovers from before ROUTE adds it until it is removed; one the record
// cannot take (full, or its file not written) is not added. No operation
// throws: a ROUTE that cannot be run, or that has not ended within time_limit
// (it is ended then), is a failed operation with an error line.
class manager : public imanager {
public:
    static constexpr std::chrono::seconds time_limit{5};

    manager() = default;
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // True on failure. A route that exists already counts as added, but is
    // not removed later.
    bool add(const route_record& route) override;
    // True on failure. A route that does not exist counts as removed. Also
    // removes a route this manager did not add.
    bool remove(const route_record& route) override;
    enum class removal { failed, absent, removed };
    // remove(), telling a route that was not there from one removed.
    removal remove_route(const route_record& route);
    // Standard output of ROUTE PRINT; empty when ROUTE cannot be run.
    std::string print() override;
    // Removes the routes still in added_routes, once each, in the order they were added.
    ~manager() override;

private:
    std::vector<route_record> added_routes;
};

} // namespace orvi::route
