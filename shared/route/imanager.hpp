#pragma once

#include <string>

#include "shared/route/route_record.hpp"

namespace orvi::route {

// Adds routes to and removes them from the system's routing table.
// add and remove return true when they failed.
class imanager {
public:
    virtual bool add(const route_record& route) = 0;
    virtual bool remove(const route_record& route) = 0;
    // The routing table as the system prints it.
    virtual std::string print() = 0;
    virtual ~imanager() = default;
};

} // namespace orvi::route
