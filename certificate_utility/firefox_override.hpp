#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace certificate_utility {

// Host and port of the local server: the key of its override entries.
constexpr const char* override_key = "localhost:9250";

// The install-firefox and uninstall-firefox actions. The certificate is the
// one velmod serves and the generate action writes: installing refuses
// unless the certificate setting is at its default, as generating does, and
// takes it with the extension ".pem" against the program's folder, never
// against the working folder; only an administrator's file is read
// (read_named_file). Uninstalling needs no certificate.
bool install_firefox_action();
bool uninstall_firefox_action();

// Every profile's cert_override.txt, reached through the pinned profile
// folder alone: a regular file with one name, of at most 1 MiB, that belongs
// to the profile folder's owner; anything else is left as it is, with a line
// saying why. A rewritten file gets the owner and rights of the file that
// was read (without setuid, setgid and sticky bits); a new one is the profile
// owner's alone. An entry is a line whose first field is the key.
// Puts the entry for the certificate into every profile's cert_override.txt,
// replacing older entries for the key in the same write; a file that the
// entry would take past 1 MiB is left as it is (a failure when it holds an
// older entry). False when the certificate cannot be read or a profile's file
// could not be written, removed or given its rights (each failure is printed
// with its reason, then the count of changed and failed profiles).
bool install_certificate_to_firefox(const boost::filesystem::path& certificate);
// Removes the key's entries from every profile's cert_override.txt; false as above.
bool uninstall_certificate_from_firefox();

bool get_user_directories_root(boost::filesystem::path& root);
bool get_firefox_profiles_directory(const boost::filesystem::path& user_folder,
                                    std::vector<boost::filesystem::path>& folders);
// cert_override.txt of every profile found, whether it exists or not.
bool get_certificate_override_files(std::vector<boost::filesystem::path>& files);
// The entry line for the certificate file, read without following a link
// and without blocking; false after a line saying why.
bool make_certificate_override_entry(const boost::filesystem::path& certificate, std::string& entry);

} // namespace certificate_utility
