#include "shared/platform/pinned_folder.hpp"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "tests/support/pinned_folder_contract.hpp"

namespace {

namespace fs = boost::filesystem;

// A folder moved away between the read and the replace, with a new folder or
// a link to another one put at its path: the text lands in the folder that
// was read. (Windows refuses the move while the folder is pinned; the Windows
// checks run the same contract.)
TEST(pinned_folder, replace_lands_in_the_folder_that_was_read_after_a_swap)
{
    struct swap_case {
        const char* name;
        orvi::test::swapped_in in;
    };
    const swap_case cases[] = {
        {"another folder", orvi::test::swapped_in::folder},
        {"a link to another folder", orvi::test::swapped_in::link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = fs::temp_directory_path() / fs::unique_path("pinned-%%%%-%%%%");
        const auto outcome = orvi::test::replace_after_swap(root, c.in);
        EXPECT_TRUE(outcome.moved) << "nothing holds a folder in place here";
        EXPECT_EQ(outcome.faults, std::vector<std::string>{});
        EXPECT_EQ(orvi::test::file_text(root / "user" / "moved" / "cert_override.txt"), "written\n");
        fs::remove_all(root);
    }
}

} // namespace
