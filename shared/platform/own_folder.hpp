#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "shared/platform/named_file.hpp"
#include "shared/platform/pinned_folder.hpp"
#include "shared/platform/private_file.hpp"

namespace orvi::platform {

// An entry of an own_folder, seen without following a link and without
// opening more than its attributes and rights.
struct own_entry {
    std::string name;
    // pinned_folder's kinds: `file` is a regular file with one name.
    entry_kind kind = entry_kind::missing;
    // A file whose owner and rights pass the judge of the service's own files
    // (read_service_file's), with one name.
    bool own = false;
    std::uint64_t size = 0;
    std::chrono::system_clock::time_point modified{};
};

// A folder of the service's data chain that service_folder took, held open
// for as long as the object lives: every file in it is reached through it
// alone, never by a path, so that whatever is put at the folder's path later
// (a link, another folder) is never read, written or removed through. What
// changes an entry (a store, a rename, a removal) is on the disk when the
// call returns: the file and the folder are flushed (POSIX: fsync of the file
// and of the folder; Windows: a flushed file and a write-through rename or
// removal).
class own_folder {
public:
    own_folder();
    ~own_folder();
    own_folder(own_folder&&) noexcept;
    own_folder& operator=(own_folder&&) noexcept;

    // The folder at path, as secure_folder took it: POSIX opens it without
    // following a link; Windows opens anew the handle secure_folder holds,
    // or holds a plain folder there itself. Not open, with ec set, when it
    // cannot be taken.
    static own_folder take(const boost::filesystem::path& path, boost::system::error_code& ec);

    bool is_open() const;
    const boost::filesystem::path& path() const { return path_; }
    // Whether the folder held is still the one at its path: not removed, and
    // not renamed away or replaced (POSIX; a folder held on Windows cannot be).
    bool in_place() const;

    // Every entry but "." and "..", in the order the file system lists them.
    std::vector<own_entry> entries() const;
    own_entry entry(const std::string& name) const;

    // read_service_file for the entry name: read only when it is a file of
    // the service's own (own_entry::own), opened without following a link
    // and without blocking; anything else is refused, and never opened for
    // reading. file_too_large past limit.
    file_read read(const std::string& name, std::string& text, boost::system::error_code& ec,
                   std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

    // Writes text to a new file of the service's own rights beside name
    // (temporary_name(name)), flushes it, renames it over name and flushes
    // the folder: on the disk when none is returned. On a failure ec is set,
    // the new file is gone (from the disk as well, as far as the folder
    // could be flushed) and name is as it was (a failed rename counts as the
    // write stage; so does a folder that could not be flushed, after which
    // name may hold the new text: the caller reads it back).
    write_stage replace(const std::string& name, const std::string& text, boost::system::error_code& ec) const;
    // Gives the entry from, itself and never what a link names, the name to,
    // which must not be taken, and flushes the folder.
    bool rename(const std::string& from, const std::string& to, boost::system::error_code& ec) const;
    // rename, replacing what is at to.
    bool rename_over(const std::string& from, const std::string& to, boost::system::error_code& ec) const;
    // Removes the entry name itself (a link, never what it names; never a
    // folder) and flushes the folder. false with ec set when it could not be
    // removed (no_such_file_or_directory when nothing is there).
    bool remove(const std::string& name, boost::system::error_code& ec) const;
    // Takes rights from everyone but the owner of a plain file with one name
    // (POSIX: mode 0600; nothing on Windows, where a file's rights are its
    // access list); anything else, a file with more names above all, is
    // left as it is.
    void make_private(const std::string& name) const;

    // The name replace gives its new file: "<name>.XXXX-XXXX-XXXX.tmp", X a
    // random hexadecimal digit.
    static std::string temporary_name(const std::string& name);
    // Whether entry is such a name for name.
    static bool is_temporary_name(const std::string& entry, const std::string& name);

    // The handle or descriptor held (for append_file).
    std::intptr_t native() const;

private:
    struct handle;

    boost::filesystem::path path_;
    std::unique_ptr<handle> folder_;
};

} // namespace orvi::platform
