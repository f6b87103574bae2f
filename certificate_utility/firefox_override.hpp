#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/platform/pinned_folder.hpp"

namespace certificate_utility {

// Host and port of the local server: the key of its override entries.
constexpr const char* override_key = "localhost:9250";

// The install-firefox and uninstall-firefox actions: the certificate setting
// with the extension ".pem", taken as it is (a relative name against the
// working folder).
bool install_firefox_action();
bool uninstall_firefox_action();

// Puts the entry for the certificate into every profile's cert_override.txt,
// replacing older entries for the key.
bool install_certificate_to_firefox(const std::string& certificate_path);
// Removes the key's entries from every profile's cert_override.txt.
bool uninstall_certificate_from_firefox(const std::string& certificate_path);

bool get_user_directories_root(boost::filesystem::path& root);
bool get_firefox_profiles_directory(const boost::filesystem::path& user_folder,
                                    std::vector<boost::filesystem::path>& folders);
// cert_override.txt of every profile found, whether it exists or not.
bool get_certificate_override_files(std::vector<boost::filesystem::path>& files);
bool make_certificate_override_entry(const std::string& certificate_path, std::string& entry);
// The profile's cert_override.txt, reached through the pinned profile folder
// alone: a regular file with one name, of at most 1 MiB; anything else is
// left as it is, with a line saying why. A rewritten file keeps its owner and
// rights; a new one is the profile owner's alone.
// Drops every line that holds the key; false when the file cannot be replaced or removed.
bool remove_certificate_overrides(const orvi::platform::pinned_folder& profile, const std::string& key);
// Appends the entry, creating the file with its header lines when it is missing.
bool append_certificate_override(const orvi::platform::pinned_folder& profile, const std::string& entry);

} // namespace certificate_utility
