#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace orvi::platform {

// What a pinned folder holds under a name, seen without following a link.
// `file` is a regular file with one name; `link` a link, junction or other
// reparse point; a device, a FIFO or a file with more names is `other`.
enum class entry_kind { missing, file, folder, link, other };

// What read_text found.
enum class text_read { read, missing, not_regular, too_large, unreadable };

// The owner and rights of a file as read_text found them on the file it had
// open (never looked up again by name): owner, group and mode on POSIX;
// owner, group and access list on Windows.
class file_rights {
public:
    file_rights();
    ~file_rights();
    file_rights(file_rights&&) noexcept;
    file_rights& operator=(file_rights&&) noexcept;

    // False until read_text has filled it.
    bool known() const { return data_ != nullptr; }
    // Whether the file belonged to the owner of the folder it was read from.
    bool folder_owner() const { return folder_owner_; }

private:
    friend class pinned_folder;
    struct data;

    std::unique_ptr<data> data_;
    bool folder_owner_ = false;
};

// A folder that someone else owns, acted on with an administrator's rights.
// It is reached from a trusted folder (the system's own) without following a
// link, junction or reparse point below it, and held open; its files are
// reached through it alone, never through a link, so that its owner cannot
// redirect what is read, written or removed; on Windows an open there that
// would wait for an oplock its owner holds fails at once instead, so that
// the owner cannot stall the caller. Files are text files: lines end
// with CR LF on Windows, LF elsewhere, and are handed over with LF.
class pinned_folder {
public:
    // trusted joined with below; check is_open().
    pinned_folder(const boost::filesystem::path& trusted, const boost::filesystem::path& below);
    ~pinned_folder();
    pinned_folder(pinned_folder&&) noexcept;
    pinned_folder& operator=(pinned_folder&&) noexcept;

    bool is_open() const;
    const boost::filesystem::path& path() const { return path_; }

    // Names of the entries, in the order the file system lists them.
    std::vector<boost::filesystem::path> names() const;
    entry_kind kind(const boost::filesystem::path& name) const;

    // Reads the whole of the regular file name when it is at most limit bytes,
    // opened without following a link and without blocking; rights, when
    // given, get the owner and rights of the file that was read.
    text_read read_text(const boost::filesystem::path& name, std::size_t limit, std::string& text,
                        file_rights* rights = nullptr) const;
    // Writes text to a new file under a random name (created exclusively),
    // gives it the rights when they are known (without the setuid, setgid and
    // sticky bits), or the folder's owner alone otherwise, and renames it over
    // name. A failure leaves name as it was and says why in error.
    bool replace_text(const boost::filesystem::path& name, const std::string& text, const file_rights& rights,
                      std::string& error) const;
    // The bytes text takes in a file, with its line ends as written.
    static std::size_t stored_size(const std::string& text);
    // Removes the entry name itself (a link is removed, not followed); true
    // when nothing is there. A failure says why in error.
    bool remove(const boost::filesystem::path& name, std::string& error) const;

private:
    struct handle;

    boost::filesystem::path path_;
    std::unique_ptr<handle> folder_;
};

} // namespace orvi::platform
