/*
 * Keeps configuration.json inside the service's data folder, held open through an own_folder
 * handle so that every later read, rename and removal goes through that handle rather than through
 * a fresh path lookup. take must succeed before the other members are used; after a failure it
 * waits folder_pause before asking for the folder again. read and read_path share parse, which
 * turns each read outcome into a found value and fills the tree only on success. recover, discard,
 * set_aside and keep_set_aside tidy the folder around the file; the certificate utility's build
 * skips every change they would make.
 */
#include "vpn_client/configuration/stored_file.hpp"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/trivial.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/escaped.hpp"
#include "shared/platform/data_folder.hpp"

namespace velmo::configuration {

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using orvi::platform::entry_kind;
using orvi::platform::file_read;
using orvi::platform::own_folder;

namespace {

#ifdef ORVI_CONFIGURATION_READER
// The certificate utility reads the settings and leaves every file to the service.
constexpr bool utility_build = true;
#else
// Checked by recover, discard and set_aside, so the utility's build only reads and logs.
constexpr bool utility_build = false;
#endif

// Every set-aside name begins with this, and is_set_aside_name matches on it, so a name built in
// set_aside is always recognised by keep_set_aside.
const std::string set_aside_infix = std::string(stored_file::name) + ".refused-";

// The time now in UTC, as in 20261216T231500Z.
std::string utc_stamp()
{
    // to_iso_string gives 15 fixed-width characters and the Z makes 16, the width
    // is_set_aside_name expects; being fixed-width, these stamps sort by name in time order.
    return boost::posix_time::to_iso_string(boost::posix_time::second_clock::universal_time()) + "Z";
}

std::string shown(const fs::path& path)
{
    return "'" + orvi::logging::escaped(path.string()) + "'";
}

// text of the file at shown_path as read_service_file or own_folder::read left it.
stored_file::found parse(file_read outcome, const std::string& content, const boost::system::error_code& ec,
                         const std::string& text, pt::ptree& tree, std::string& failure)
{
    // Only a read outcome goes on to parsing; every other case returns without touching the tree.
    switch (outcome) {
    case file_read::read:
        break;
    case file_read::missing:
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return stored_file::found::missing;
    case file_read::refused:
        // A link, a FIFO or a device there, a file with another name, or a
        // file someone else planted.
        failure = "configuration file '" + text + "' is not a regular file of the service's own";
        // failure is set but not logged here; set_aside appends its own result to it and logs the
        // whole line.
        return stored_file::found::untrusted;
    case file_read::failed:
        failure = "configuration file '" + text + "' "
                  + (ec == boost::system::errc::file_too_large
                         ? "is larger than " + std::to_string(stored_file::file_limit) + " bytes"
                         : "could not be read: " + ec.message());
        // Also covers a file over file_limit, which the read reports as file_too_large.
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is kept as it is";
        return stored_file::found::unread;
    }
    try {
        // Parses into a temporary and swaps, so a malformed file leaves the caller's tree as it
        // was.
        orvi::auxiliary::ptree_from_json(content).swap(tree);
    } catch (const std::exception&) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] invalid configuration file '" << text
                                 << "': contains malformed JSON";
        return stored_file::found::malformed;
    }
    return stored_file::found::parsed;
}

bool all_digits(const std::string& text, std::size_t from, std::size_t count)
{
    // The caller must keep from + count within text; is_set_aside_name checks the length before
    // calling.
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                       text.begin() + static_cast<std::ptrdiff_t>(from + count),
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool stored_file::take(std::string* failure)
{
    const auto now = std::chrono::steady_clock::now();
    // The folder is asked for on the first call, when no try has failed since the last success, or
    // once folder_pause has passed; within the pause the last reason is returned without a new
    // try.
    if (!folder_failed_at_ || now - *folder_failed_at_ >= folder_pause) {
        const auto folder = orvi::platform::service_folder({"ORVI", orvi::platform::own_files::data_folder},
                                                             "configuration", &folder_failure_);
        // An empty path means service_folder failed and has already written its reason into
        // folder_failure_.
        if (!folder.empty()) {
            folder_failed_at_.reset();
            // The folder held stays while it is the one at the path.
            if (folder_.is_open() && folder_.path() == folder && folder_.in_place()) {
                return true;
            }
            boost::system::error_code ec;
            // A new handle replaces the old one, so a folder moved or replaced at the path is
            // taken again.
            folder_ = own_folder::take(folder, ec);
            if (!ec) {
                return true;
            }
            folder_failure_ = "folder " + shown(folder) + " cannot be held: " + ec.message();
            BOOST_LOG_TRIVIAL(error) << "[configuration] " << folder_failure_;
        }
        // Drops any handle held, so path() gives an empty path and no member works on a stale
        // folder during the pause.
        folder_ = own_folder();
        folder_failed_at_ = now;
    }
    if (failure != nullptr) {
        *failure = folder_failure_;
    }
    return false;
}

fs::path stored_file::path() const
{
    // Empty while no folder is held; used for log lines and messages only.
    return folder_.is_open() ? folder_.path() / name : fs::path();
}

stored_file::found stored_file::read(pt::ptree& tree, std::string& failure) const
{
    const auto text = orvi::logging::escaped(path().string());
    // A link counts as there, so that it is refused below rather than followed.
    if (folder_.entry(name).kind == entry_kind::missing) {
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return found::missing;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] reading configuration file '" << text << "'...";
    std::string content;
    boost::system::error_code ec;
    // file_limit is passed to the read so that an oversized file comes back as failed rather than
    // being loaded.
    const auto outcome = folder_.read(name, content, ec, file_limit);
    return parse(outcome, content, ec, text, tree, failure);
}

stored_file::found stored_file::read_path(const fs::path& path, pt::ptree& tree, std::string& failure)
{
    const auto text = orvi::logging::escaped(path.string());
    boost::system::error_code ec;
    // symlink_status does not follow a link, so a link at the path counts as there and reaches
    // read_service_file, which can refuse it.
    const auto status = fs::symlink_status(path, ec);
    if (path.empty() || status.type() == fs::file_not_found) {
        BOOST_LOG_TRIVIAL(warning) << "[configuration] configuration file '" << text << "' does not exist";
        return found::missing;
    }
    BOOST_LOG_TRIVIAL(info) << "[configuration] reading configuration file '" << text << "'...";
    std::string content;
    // When the status itself could not be read, no read is tried and that error is reported as a
    // failed read.
    const auto outcome = ec ? file_read::failed : orvi::platform::read_service_file(path, content, ec, file_limit);
    return parse(outcome, content, ec, text, tree, failure);
}

void stored_file::recover(const std::function<bool(const pt::ptree&)>& complete) const
{
    if (utility_build) {
        return;
    }
    const auto file = folder_.entry(name);
    // With a link or a foreign entry at the name, temporary files are left alone; that case is
    // handled by set_aside instead.
    if (file.kind != entry_kind::missing && !(file.kind == entry_kind::file && file.own)) {
        return;
    }
    std::vector<orvi::platform::own_entry> found;
    for (auto& entry : folder_.entries()) {
        if (own_folder::is_temporary_name(entry.name, name)) {
            found.push_back(std::move(entry));
        }
    }
    // The newest first: of several, the last store begun.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
    bool placed = false;
    for (const auto& entry : found) {
        const auto shown_name = orvi::logging::escaped(entry.name);
        if (entry.kind != entry_kind::file || !entry.own) {
            BOOST_LOG_TRIVIAL(warning) << "[configuration] '" << shown_name
                                       << "' is not a file of the service's own: left as it is";
            continue;
        }
        // Of the newest whole files only the first one newer than the current file, or any when
        // the file is missing, is put in place; every other own temporary file is removed.
        if (!placed && (file.kind == entry_kind::missing || entry.modified > file.modified)) {
            std::string content;
            boost::system::error_code ec;
            pt::ptree tree;
            bool whole = false;
            if (folder_.read(entry.name, content, ec, file_limit) == file_read::read) {
                try {
                    orvi::auxiliary::ptree_from_json(content).swap(tree);
                    // complete decides whether the parsed tree holds a whole change; a parse error
                    // leaves whole false, and the file is then removed like the rest.
                    whole = complete(tree);
                } catch (const std::exception&) {
                    // Torn: cut short before the end.
                }
            }
            // When the rename fails the entry falls through to removal.
            if (whole && folder_.rename_over(entry.name, name, ec)) {
                BOOST_LOG_TRIVIAL(warning) << "[configuration] temporary file '" << shown_name
                                           << "' of an unfinished store holds the whole change, newer than '" << name
                                           << "': put in its place";
                placed = true;
                continue;
            }
        }
        boost::system::error_code ec;
        if (folder_.remove(entry.name, ec)) {
            BOOST_LOG_TRIVIAL(info) << "[configuration] temporary file '" << shown_name
                                    << "' of an unfinished store removed";
        } else {
            BOOST_LOG_TRIVIAL(error) << "[configuration] temporary file '" << shown_name
                                     << "' of an unfinished store could not be removed: " << ec.message();
        }
    }
}

void stored_file::discard() const
{
    if (utility_build) {
        BOOST_LOG_TRIVIAL(info) << "[configuration] configuration file " << shown(path()) << " is left to the service";
        return;
    }
    boost::system::error_code ec;
    // A file already gone is not an error: the goal, no file at the name, is met.
    if (!folder_.remove(name, ec) && ec != boost::system::errc::no_such_file_or_directory) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] configuration file " << shown(path())
                                 << " could not be deleted: " << ec.message();
    }
}

bool stored_file::set_aside(std::string& failure) const
{
    if (utility_build) {
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is left to the service";
        return false;
    }
    // unique_path turns each % into a random hexadecimal digit, giving the 12 digits
    // is_set_aside_name checks, so two set-asides in the same second get different names.
    const auto aside = set_aside_infix + utc_stamp() + "-" + fs::unique_path("%%%%%%%%%%%%").string();
    boost::system::error_code ec;
    // A link is renamed itself, never followed; nothing is done to the file by its name.
    if (!folder_.rename(name, aside, ec)) {
        failure += " and could not be set aside: " + ec.message();
        BOOST_LOG_TRIVIAL(error) << "[configuration] " << failure << "; it is kept as it is";
        return false;
    }
    // The set-aside file may hold settings, so it is made private once it has its new name.
    folder_.make_private(aside);
    BOOST_LOG_TRIVIAL(warning) << "[configuration] " << failure << ": set aside as '" << orvi::logging::escaped(aside)
                               << "'";
    keep_set_aside(aside);
    return true;
}

void stored_file::keep_set_aside(const std::string& aside) const
{
    std::vector<std::string> kept;
    for (const auto& entry : folder_.entries()) {
        // The new name is left out so it is never counted among those to remove; foreign entries
        // and links that match the name pattern are never removed.
        if (entry.name != aside && is_set_aside_name(entry.name) && entry.kind == entry_kind::file && entry.own) {
            kept.push_back(entry.name);
        }
    }
    // By the time in the name, the oldest first; the one just set aside is
    // kept whatever its time says.
    std::sort(kept.begin(), kept.end());
    // With set_aside_kept at least one, up to set_aside_kept - 1 older files stay beside the new
    // one: for 5 older files and set_aside_kept 3, others is 2 and the loop removes indexes 0, 1
    // and 2, leaving the 2 newest.
    const std::size_t others = set_aside_kept - 1;
    for (std::size_t at = 0; at + others < kept.size(); ++at) {
        boost::system::error_code ec;
        const auto shown_name = orvi::logging::escaped(kept[at]);
        if (folder_.remove(kept[at], ec)) {
            BOOST_LOG_TRIVIAL(info) << "[configuration] '" << shown_name << "' removed: no more than "
                                    << set_aside_kept << " files set aside are kept";
        } else {
            BOOST_LOG_TRIVIAL(error) << "[configuration] '" << shown_name
                                     << "' could not be removed: " << ec.message();
        }
    }
}

bool stored_file::is_set_aside_name(const std::string& entry)
{
    // <infix>YYYYMMDDTHHMMSSZ-<12 hexadecimal digits>
    const auto at = set_aside_infix.size();
    // Length is infix, 16 for the stamp, 1 for the dash and 12 digits, so the character checks
    // below stay within the string.
    if (entry.size() != at + 16 + 1 + 12 || entry.compare(0, at, set_aside_infix) != 0) {
        return false;
    }
    return all_digits(entry, at, 8) && entry[at + 8] == 'T' && all_digits(entry, at + 9, 6) && entry[at + 15] == 'Z'
           && entry[at + 16] == '-'
           && std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(at + 17), entry.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> stored_file::store(const pt::ptree& tree) const
{
    std::ostringstream text;
    try {
        // Written indented; an error here means nothing reaches the disk, and its message is
        // returned.
        pt::write_json(text, tree, true);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    boost::system::error_code ec;
    // Any stage other than none means the replacement stopped part way, and the message names the
    // path with the error.
    if (folder_.replace(name, text.str(), ec) != orvi::platform::write_stage::none) {
        return path().string() + ": " + ec.message();
    }
    return std::nullopt;
}

std::optional<std::string> stored_file::remove() const
{
    boost::system::error_code ec;
    // Returns no message both when the file was deleted and when it was already missing.
    if (!folder_.remove(name, ec) && ec != boost::system::errc::no_such_file_or_directory) {
        return "configuration file '" + orvi::logging::escaped(path().string()) + "' could not be deleted: "
               + ec.message();
    }
    return std::nullopt;
}

bool stored_file::there() const
{
    // A link or any other entry at the name counts as there, not only a regular file.
    return folder_.entry(name).kind != entry_kind::missing;
}

} // namespace velmo::configuration
