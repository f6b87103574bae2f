#pragma once

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// The generate action: the local server's certificate (PEM and DER) and key
// at their default places beside the executable, from the OpenSSL
// configuration file that the configuration names.
bool generate_pair();

// A relative path taken against the executable's folder.
boost::filesystem::path beside_executable(const boost::filesystem::path& path);

} // namespace certificate_utility
