#pragma once

// What a pinned folder does when its folder is swapped between a read and a
// replace, run against each body: by the POSIX tests and by the Windows
// checks. Uses nothing but the interface and Boost.Filesystem.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "shared/platform/pinned_folder.hpp"

namespace orvi::test {

// What is put at the folder's path once the folder has been moved away.
enum class swapped_in { folder, link };

struct swap_outcome {
    bool moved = false; // the folder could be moved away while it was pinned
    std::vector<std::string> faults;
};

inline std::string file_text(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Below root: user/profile/cert_override.txt and a folder named elsewhere,
// which whoever swaps wants written. The pinned folder user/profile reads the
// file; the profile is then moved to user/moved and a new folder, or a link
// to elsewhere, put at its path; then the file is replaced. The text lands in
// the folder that was read, wherever it is now, or nowhere with a reason:
// never in what is at its old path now.
inline swap_outcome replace_after_swap(const boost::filesystem::path& root, swapped_in in)
{
    namespace fs = boost::filesystem;
    const fs::path profile = root / "user" / "profile";
    const fs::path moved = root / "user" / "moved";
    const fs::path elsewhere = root / "elsewhere";
    const char* name = "cert_override.txt";
    fs::create_directories(profile);
    fs::create_directories(elsewhere);
    std::ofstream(fs::path(profile / name).string(), std::ios::binary) << "read\n";

    swap_outcome outcome;
    const auto fault = [&outcome](const std::string& what) { outcome.faults.push_back(what); };
    bool replaced = false;
    std::string error;
    {
        const platform::pinned_folder folder(root, fs::path("user") / "profile");
        if (!folder.is_open()) {
            fault("the folder is not pinned");
            return outcome;
        }
        std::string text;
        platform::file_rights rights;
        if (folder.read_text(name, 1024, text, &rights) != platform::text_read::read || text != "read\n") {
            fault("the file is not read: '" + text + "'");
            return outcome;
        }
        boost::system::error_code ec;
        fs::rename(profile, moved, ec);
        outcome.moved = !ec;
        if (outcome.moved) {
            if (in == swapped_in::folder) {
                fs::create_directory(profile);
            } else {
                fs::create_directory_symlink(elsewhere, profile);
            }
        }
        replaced = folder.replace_text(name, "written\n", rights, error);
    }

    const fs::path read_from = outcome.moved ? moved : profile;
    if (fs::exists(elsewhere / name)) {
        fault("written through the link");
    }
    if (outcome.moved && in == swapped_in::folder && fs::exists(profile / name)) {
        fault("written into the folder now at the path");
    }
    const std::string now = file_text(read_from / name);
    if (replaced && now.rfind("written", 0) != 0) {
        fault("the replace succeeded but the folder that was read holds '" + now + "'");
    }
    if (!replaced && (error.empty() || now != "read\n")) {
        fault("the replace failed without a reason or changed the file: '" + error + "', '" + now + "'");
    }
    if (!replaced && !outcome.moved) {
        fault("the replace failed in a folder that stayed in place: " + error);
    }
    return outcome;
}

} // namespace orvi::test
