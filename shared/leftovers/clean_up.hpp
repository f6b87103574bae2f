#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/leftovers/record.hpp"

namespace orvi::leftovers {

// Removes what an earlier run recorded in the record at record_path and left
// behind, then the record: children that still run, with their groups (same
// id, start time and boot; a process that took an id over is left alone),
// and in the record's folder, through the folder held, the files of the
// names given and the record's own temporary files, each only when it is a
// plain file of the service's own with one name (anything else of such a
// name is left, said so). One line for each thing removed or left; a damaged record is logged and removed. Returned, to be recorded
// again: the children that could not be ended, and every recorded route, for
// remove_route (each is a ROUTE run). Nothing when something damaged holds
// the record's place and cannot be removed (said so): no record can be kept
// there until it is gone. Never throws.
std::optional<contents> clean_up(const boost::filesystem::path& record_path,
                                 const std::vector<std::string>& file_names);

// Removes a route an earlier run left (through ROUTE) and, once it is not in
// the table, one entry of it from this process's record. One line, whether it
// was removed, already gone or could not be removed. Never throws.
void remove_route(const orvi::route::route_record& route);

} // namespace orvi::leftovers
