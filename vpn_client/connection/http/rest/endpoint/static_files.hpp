#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace velmo::connection::http::rest::endpoint {

// The request targets served as files of the web UI, compared as whole texts.
const std::vector<std::string>& static_files();
bool is_static_file(const std::string& target);

// "/" is webui/index.html; any other target is taken below root as it reads.
boost::filesystem::path static_file_path(const boost::filesystem::path& root, const std::string& target);

// The bytes of a regular file; nothing when it is missing or cannot be read.
// While any answer holds them, every request for the file shares them,
// unless its size or time has changed: connections that do not read their
// answers hold one copy of each file, not one each.
std::shared_ptr<const std::string> read_static_file(const boost::filesystem::path& file);

// Content-Type for a file extension (".html", ".css", ...), compared exactly.
std::optional<std::string> media_type(const std::string& extension);

} // namespace velmo::connection::http::rest::endpoint
