#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "shared/auxiliary/growing_wait.hpp"
#include "shared/platform/process_identity.hpp"
#include "shared/route/route_record.hpp"

namespace orvi::leftovers {

// What the service would leave behind if it ended now: the routes it added
// and the children it started.
struct contents {
    std::vector<orvi::route::route_record> routes;
    std::vector<orvi::platform::process_identity> children;
};

// A record file is at most this long; a longer one is damaged.
constexpr std::size_t size_limit = 1024 * 1024;

// A record holds at most this many routes: removing them holds up the next
// connection after a start.
constexpr std::size_t route_limit = 256;

// A record holds at most this many children, each once: ending them holds up
// the next start.
constexpr std::size_t child_limit = 256;

// The record's text: the line "leftovers 1", then one line per entry,
//   route DESTINATION NETMASK GATEWAY
//   child ID START_TIME [BOOT]
// each ended by a line feed; BOOT is written where the child has one.
std::string to_text(const contents& entries);

// The entries of a record's text, a child recorded more than once taken
// once; nothing, with the reason, when the text is anything else (also when
// it is longer than size_limit or holds more than route_limit routes or
// child_limit children).
std::optional<contents> from_text(const std::string& text, std::string& reason);

enum class reading { read, missing, damaged };

// Reads the record file, never more than size_limit bytes of it. damaged
// comes with the reason; a link or a file that is not the service's own is
// damaged too.
reading read_record(const boost::filesystem::path& path, contents& entries, std::string& reason);

// The record of this process. Each change rewrites the file at once, before
// the caller makes what it records: a private file, replaced whole. Until
// open() names the file, changes are kept in memory only. From then on an
// entry whose file could not be written (a full disk, no folder) is not
// added, so that its caller does not make what it would leave unrecorded;
// a removal that could not be written is kept, with a line saying so (the
// file then names something gone, which the next start finds gone).
class record {
public:
    // Built on first use and never destroyed: objects destroyed at exit
    // (the controller's routes and children) still change it.
    static record& instance();
    record(const record&) = delete;
    record& operator=(const record&) = delete;

    // Writes what is recorded so far to path, and every change from now on.
    void open(const boost::filesystem::path& path);
    // open() for the file name in the folder that take gives (a folder the
    // service took), or none. While it gives none, no change can be written:
    // take is asked again at a change, once a wait after the last failed
    // try has passed (it grows from waits.first to waits.limit). A record
    // found in the folder once it is given (an earlier run's, which this
    // start could not clean up) is kept in this one, for the next start.
    void open(std::function<boost::filesystem::path()> take, const std::string& name,
              orvi::auxiliary::retry_waits waits = {});

    // Changes are kept in memory only from now on; the file stays as it is.
    void close();

    // False, with nothing changed, when the record holds route_limit routes
    // or could not be written; why, when given, then says which.
    [[nodiscard]] bool add_route(const orvi::route::route_record& route, std::string* why = nullptr);
    // Removes one entry of the route, if there is one.
    void remove_route(const orvi::route::route_record& route);
    // Adds the child unless it is recorded already. False, with nothing
    // changed, for one that would be past child_limit (logged) or when the
    // record could not be written.
    bool add_child(const orvi::platform::process_identity& child);
    // Removes the child with this id, if there is one (the one added last).
    void remove_child(int id);

    contents entries() const;

private:
    record() = default;

    // With mutex_ held: true when the file holds entries_ (or none is
    // kept yet); the reason is logged otherwise.
    bool write();
    // With mutex_ held: true when path_ names the file, taking its folder if
    // it is time to try.
    bool find_file();

    mutable std::mutex mutex_;
    bool opened_ = false; // changes go to a file
    boost::filesystem::path path_; // empty while its folder is not taken
    std::function<boost::filesystem::path()> take_;
    std::string name_;
    orvi::auxiliary::growing_wait tries_;
    contents entries_;
};

} // namespace orvi::leftovers
