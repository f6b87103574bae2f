#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "shared/route/manager.hpp"
#include "shared/route/route_record.hpp"

namespace velmo::controller {

// The agent's LAN and subnet routes while a connection is up: added through
// ROUTE one step at a time, removed together. Logs under the tag
// "controller".
class agent_routes {
public:
    enum class outcome { not_applicable, added, failed };

    // The LAN route, in place of the routes added before (which go after it
    // is added).
    outcome add_lan(const std::optional<orvi::route::route_record>& lan);
    // The subnet routes, beside the LAN route; failed when any of them could
    // not be added.
    outcome add_subnets(const std::optional<std::vector<orvi::route::route_record>>& subnets);

    // True while routes may be in place.
    bool active() const { return routes_ != nullptr; }
    // Removes every route added, with a line before and after.
    void remove();

private:
    std::unique_ptr<orvi::route::manager> routes_;
};

} // namespace velmo::controller
