#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "shared/leftovers/record.hpp"

namespace orvi::leftovers {

// Removes what an earlier run recorded in the record at record_path and left
// behind, then the record: children that still run (same id and start time;
// a process that took an id over is left alone), recorded routes still in the
// table (through ROUTE), and in the record's folder the files whose name
// starts with file_prefix and the record's own temporary files. One line for
// each thing removed; a damaged record is logged and removed. What could not
// be removed is returned, to be recorded again. Never throws.
contents clean_up(const boost::filesystem::path& record_path, const std::string& file_prefix);

} // namespace orvi::leftovers
