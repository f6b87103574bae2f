#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "shared/platform/named_file.hpp"
#include "shared/platform/own_files.hpp"
#include "shared/platform/own_folder.hpp"

namespace velmo::configuration {

// The life of configuration.json in the service's data folder: its folder
// found and held (orvi::platform::own_folder), the file judged and read, set
// aside when it is not the service's own, stored and removed. What is stored
// or removed is on the disk before the call returns, file and folder. Only
// files of the service's own (a plain file with one name, its owner and
// rights) with exactly the names it gives are ever removed, never anything
// recursively, and each removal is logged. The certificate utility's build
// (ORVI_CONFIGURATION_READER) reads the file and changes nothing.
class stored_file {
public:
    static constexpr const char* name = orvi::platform::own_files::configuration;
    // The largest file that is read.
    static constexpr std::size_t file_limit = 1024 * 1024;
    // Files set aside that are kept beside it: the newest.
    static constexpr std::size_t set_aside_kept = 3;
    // How long after a failed try the data folder is not tried again.
    static constexpr std::chrono::seconds folder_pause{5};

    // What reading the file found.
    enum class found { missing, parsed, malformed, untrusted, unread };

    // Takes the data folder ($ProgramData/ORVI/VPN Client) with
    // service_folder, and holds it: the one held is kept while it is still
    // at its path. False when it cannot be taken, and failure, when given,
    // then says why; a folder that failed is tried again only once
    // folder_pause has passed.
    bool take(std::string* failure = nullptr);
    // The file's path in the folder last taken, for what is said about it.
    boost::filesystem::path path() const;

    // Reads the file through the folder taken: parsed into tree, or what was
    // found instead (failure says why for untrusted and unread; the other
    // outcomes are logged here).
    found read(boost::property_tree::ptree& tree, std::string& failure) const;
    // The file at path, as read does (read_service_file): for a file that is
    // not the stored one.
    static found read_path(const boost::filesystem::path& path, boost::property_tree::ptree& tree,
                           std::string& failure);

    // At a start: a temporary file of an unfinished store that complete
    // says holds the whole change, newer than the file, is put in its place
    // (the last change answered as stored may be in it); every other one of
    // the service's own is removed. Nothing is done while the file is there
    // and not the service's own.
    void recover(const std::function<bool(const boost::property_tree::ptree&)>& complete) const;
    // Removes a file read and found wrong.
    void discard() const;
    // Renames a file that is not the service's own beside it, as
    // "configuration.json.refused-<UTC time>-<random>", and keeps the newest
    // set_aside_kept of its own of those. False, with " and could not be set
    // aside: ..." added to failure, when it cannot be renamed.
    bool set_aside(std::string& failure) const;
    // Writes the tree as the file; the failure's text when it was not stored.
    std::optional<std::string> store(const boost::property_tree::ptree& tree) const;
    // Removes the file; the failure's text when it is still there, or when
    // its folder could not be flushed after.
    std::optional<std::string> remove() const;
    // Whether anything is at the file's name in the folder taken.
    bool there() const;

    // Whether entry is a name set_aside gives.
    static bool is_set_aside_name(const std::string& entry);

private:
    // Keeps the newest set_aside_kept files set aside, never aside itself.
    void keep_set_aside(const std::string& aside) const;

    orvi::platform::own_folder folder_;
    // Why the data folder was last not taken, and when.
    std::string folder_failure_;
    std::optional<std::chrono::steady_clock::time_point> folder_failed_at_;
};

} // namespace velmo::configuration
