/*
 * Tests the leftovers record. from_text parses its text form and to_text writes it back,
 * read_record reads a file from disk and checks what kind of file it is, and the object from
 * record::instance() rewrites its file at each route or child it adds or removes. The text cases
 * feed from_text and compare either the text written back or the refusal reason. The file cases
 * first build what is at the path with a make function, then read it. Both instance tests use the
 * same call, so the first drains everything it added and the second closes the record at its end.
 */
#include "shared/leftovers/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "shared/platform/data_folder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"

namespace {

namespace fs = boost::filesystem;
using orvi::leftovers::contents;
using orvi::leftovers::reading;

// Parses the three addresses into a route_record, failing the current test but still returning
// when the parse sets an error; the destination in the message names the bad call.
orvi::route::route_record route(const std::string& destination, const std::string& netmask,
                                const std::string& gateway)
{
    boost::system::error_code error;
    orvi::route::route_record parsed(destination, netmask, gateway, error);
    EXPECT_FALSE(error) << destination;
    return parsed;
}

// Compares read results as the exact text to_text would write, so a case's read_back is the whole
// expected file.
std::string entries_of(const contents& entries)
{
    return orvi::leftovers::to_text(entries);
}

// The reason is checked only when read_back is empty, that is, when from_text must refuse the
// text.
struct text_case {
    const char* what;
    std::string text;
    // The text written back, or empty when the text is damaged.
    std::string read_back;
    std::string reason;
};

TEST(leftovers_record, reads_its_own_text_and_nothing_else)
{
    const std::string header = "leftovers 1\n";
    const std::string both = header + "route 10.0.0.0 255.255.255.0 10.8.0.1\nchild 4242 123456789\n";
    const std::string boot = "98f2c493-696c-417c-a1bb-1d492d732a85";
    const std::string booted = header + "child 4242 123456789 " + boot + "\n";
    // Exactly route_limit identical routes are the most accepted; one more line makes from_text
    // refuse the whole text with the count in its reason.
    std::string most_routes = header;
    for (std::size_t i = 0; i < orvi::leftovers::route_limit; ++i) {
        most_routes += "route 10.0.0.0 255.255.255.0 10.8.0.1\n";
    }
    const std::string too_many_routes = most_routes + "route 10.0.0.0 255.255.255.0 10.8.0.1\n";
    // Ids 1 to child_limit keep every child distinct; the extra line with id 4242 is new, so it
    // pushes the count past the limit.
    std::string most_children = header;
    for (std::size_t i = 1; i <= orvi::leftovers::child_limit; ++i) {
        most_children += "child " + std::to_string(i) + " 7 " + boot + "\n";
    }
    const std::string too_many_children = most_children + "child 4242 7 " + boot + "\n";
    // A thousand identical child lines read back as one, so equal children are folded before the
    // child limit is counted.
    std::string equal_children = header;
    for (int i = 0; i < 1000; ++i) {
        equal_children += "child 4242 7 " + boot + "\n";
    }
    // In "a child recorded twice", only the third line is dropped: it matches the first in id,
    // start time and boot. The line with start time 8 and the one without a boot differ and stay
    // in their first order. The largest values are the int32 and uint64 maxima, and one past
    // either is refused. Reasons quote the bad line with \r and NUL spelled out.
    const std::vector<text_case> cases = {
        {"empty record", header, header, ""},
        {"a route and a child", both, both, ""},
        {"IPv6 route", header + "route fd00:: ffff:ffff:: fd00::1\n", header + "route fd00:: ffff:ffff:: fd00::1\n", ""},
        {"largest id and start time", header + "child 2147483647 18446744073709551615\n",
         header + "child 2147483647 18446744073709551615\n", ""},
        {"child with its boot", booted, booted, ""},
        {"as many routes as it takes", most_routes, most_routes, ""},
        {"more routes than it takes", too_many_routes, "", "more than 256 routes"},
        {"a child recorded twice, among others",
         header + "child 42 7 " + boot + "\nchild 42 8 " + boot + "\nchild 42 7 " + boot + "\nchild 42 7\n",
         header + "child 42 7 " + boot + "\nchild 42 8 " + boot + "\nchild 42 7\n", ""},
        {"a child recorded a thousand times", equal_children, header + "child 4242 7 " + boot + "\n", ""},
        {"as many children as it takes", most_children, most_children, ""},
        {"more children than it takes", too_many_children, "", "more than 256 children"},
        {"boot in capitals", header + "child 42 7 98F2C493-696C-417C-A1BB-1D492D732A85\n", "",
         "line 2 is not a record line: child 42 7 98F2C493-696C-417C-A1BB-1D492D732A85"},
        {"boot not a UUID", header + "child 42 7 98f2c493696c417ca1bb1d492d732a85xxxx\n", "",
         "line 2 is not a record line: child 42 7 98f2c493696c417ca1bb1d492d732a85xxxx"},
        {"boot and more", header + "child 42 7 " + boot + " x\n", "",
         "line 2 is not a record line: child 42 7 " + boot + " x"},
        {"empty boot", header + "child 42 7 \n", "", "line 2 is not a record line: child 42 7 "},
        {"empty file", "", "", "not ended by a line feed"},
        {"cut short", header + "child 42", "", "not ended by a line feed"},
        {"other header", "leftovers 2\n", "", "line 1 is not a record line: leftovers 2"},
        {"no header", "route 10.0.0.0 255.255.255.0 10.8.0.1\n", "",
         "line 1 is not a record line: route 10.0.0.0 255.255.255.0 10.8.0.1"},
        {"carriage return", "leftovers 1\r\n", "", "line 1 is not a record line: leftovers 1\\r"},
        {"empty line", header + "\n", "", "line 2 is not a record line: "},
        {"unknown entry", header + "file vpn_client_x\n", "", "line 2 is not a record line: file vpn_client_x"},
        {"route not an address", header + "route 10.0.0.0 255.255.255.0 gateway\n", "",
         "line 2 is not a record line: route 10.0.0.0 255.255.255.0 gateway"},
        {"route short", header + "route 10.0.0.0 255.255.255.0\n", "",
         "line 2 is not a record line: route 10.0.0.0 255.255.255.0"},
        {"two blanks", header + "child  42 7\n", "", "line 2 is not a record line: child  42 7"},
        {"id zero", header + "child 0 7\n", "", "line 2 is not a record line: child 0 7"},
        {"negative id", header + "child -1 7\n", "", "line 2 is not a record line: child -1 7"},
        {"id too large", header + "child 2147483648 7\n", "", "line 2 is not a record line: child 2147483648 7"},
        {"leading zero", header + "child 042 7\n", "", "line 2 is not a record line: child 042 7"},
        {"start time too large", header + "child 42 18446744073709551616\n", "",
         "line 2 is not a record line: child 42 18446744073709551616"},
        {"sign", header + "child +42 7\n", "", "line 2 is not a record line: child +42 7"},
        {"NUL byte", header + std::string("child 42 7\0\n", 12), "", "line 2 is not a record line: child 42 7\\x00"},
        {"oversized", header + std::string(orvi::leftovers::size_limit, '\n'), "",
         "longer than 1048576 bytes"},
    };
    // Every case either reads, when read_back is non-empty, or is refused; only the matching half
    // is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        const auto read = orvi::leftovers::from_text(c.text, reason);
        EXPECT_EQ(read.has_value(), !c.read_back.empty());
        if (read) {
            EXPECT_EQ(entries_of(*read), c.read_back);
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

// make leaves the path empty for the missing case; outcome and reason are what read_record must
// return.
struct file_case {
    const char* what;
    // Makes the record at the path.
    void (*make)(const fs::path&);
    reading outcome;
    std::string reason;
};

TEST(leftovers_record, a_file_is_read_bounded_and_only_when_it_is_ours)
{
    orvi::test::temporary_program_data data;
    const std::vector<file_case> cases = {
        {"missing", [](const fs::path&) {}, reading::missing, ""},
        {"valid", [](const fs::path& p) { orvi::test::write_file(p, "leftovers 1\nchild 42 7\n"); }, reading::read,
         ""},
        {"damaged", [](const fs::path& p) { orvi::test::write_file(p, "leftovers 1\nchild\n"); }, reading::damaged,
         "line 2 is not a record line: child"},
        {"oversized",
         [](const fs::path& p) {
             orvi::test::write_file(p, "leftovers 1\n" + std::string(orvi::leftovers::size_limit, '\n'));
         },
         reading::damaged, "longer than 1048576 bytes"},
        {"a link to a record",
         [](const fs::path& p) {
             orvi::test::write_file(p.string() + ".target", "leftovers 1\n");
             // The link's target holds a valid record, yet it is refused, so the contents never
             // decide the outcome for a link.
             fs::create_symlink(p.string() + ".target", p);
         },
         reading::damaged, "not a file of the service's own"},
        {"writable by others",
         [](const fs::path& p) {
             // The text is valid; only the 0666 mode makes it refused.
             orvi::test::write_file(p, "leftovers 1\n");
             ::chmod(p.c_str(), 0666);
         },
         reading::damaged, "not a file of the service's own"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own name (record0, record1, ...), so a file or link left by one case
        // never meets the next.
        const auto path = data.path() / ("record" + std::to_string(n++));
        c.make(path);
        contents entries;
        std::string reason;
        EXPECT_EQ(orvi::leftovers::read_record(path, entries, reason), c.outcome);
        EXPECT_EQ(reason, c.reason);
        // Only a file that reads fills entries; the valid case holds the single child 42 with
        // start time 7.
        if (c.outcome == reading::read) {
            ASSERT_EQ(entries.children.size(), 1u);
            EXPECT_EQ(entries.children[0].id, 42);
            EXPECT_EQ(entries.children[0].start_time, 7u);
        }
    }
}

// The file follows every change, private from its creation whatever the
// umask, and no temporary file stays beside it.
TEST(leftovers_record, every_change_is_in_the_file_at_once)
{
    orvi::test::temporary_program_data data;
    const auto path = data.path() / "velmod_leftovers.txt";
    auto& record = orvi::leftovers::record::instance();
    const auto lan = route("192.168.7.0", "255.255.255.0", "10.8.0.1");
    // Before the file is named, changes stay in memory.
    EXPECT_TRUE(record.add_route(lan));
    EXPECT_FALSE(fs::exists(path));

    // With the umask at zero the file must still come out 0600, so open sets the mode itself. The
    // umask is restored at once so the rest of the process is unaffected.
    const mode_t previous = ::umask(0);
    record.open(path);
    ::umask(previous);
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nroute 192.168.7.0 255.255.255.0 10.8.0.1\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // The same route added twice gives two lines: routes are not folded the way children are.
    EXPECT_TRUE(record.add_route(lan));
    // A child with an empty boot is written with only two fields.
    record.add_child({77, 5, ""});
    record.add_child({79, 6, "98f2c493-696c-417c-a1bb-1d492d732a85"});
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nroute 192.168.7.0 255.255.255.0 10.8.0.1\n"
                                           "route 192.168.7.0 255.255.255.0 10.8.0.1\nchild 77 5\n"
                                           "child 79 6 98f2c493-696c-417c-a1bb-1d492d732a85\n");
    // remove_route drops one of the two equal routes, and removing the absent id 78 leaves the
    // file as it was.
    record.remove_route(lan);
    record.remove_child(78);
    record.remove_child(79);
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nroute 192.168.7.0 255.255.255.0 10.8.0.1\nchild 77 5\n");
    record.remove_route(lan);
    record.remove_child(77);
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\n");

    // Full, it takes no more routes and writes nothing.
    for (std::size_t i = 0; i < orvi::leftovers::route_limit; ++i) {
        ASSERT_TRUE(record.add_route(lan));
    }
    const auto full = orvi::test::read_file(path);
    // At route_limit the next add returns false and leaves both memory and file unchanged.
    EXPECT_FALSE(record.add_route(lan));
    EXPECT_EQ(record.entries().routes.size(), orvi::leftovers::route_limit);
    EXPECT_EQ(orvi::test::read_file(path), full);
    for (std::size_t i = 0; i < orvi::leftovers::route_limit; ++i) {
        record.remove_route(lan);
    }
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\n");

    // A child is recorded once, and at most child_limit of them; the one
    // removed by its id is the one added last (an earlier run's process with
    // the same id was added first).
    const std::string boot = "98f2c493-696c-417c-a1bb-1d492d732a85";
    record.add_child({77, 5, boot});
    // The exact duplicate is not recorded again, but the same id with start time 6 is a second
    // child.
    record.add_child({77, 5, boot});
    record.add_child({77, 6, boot});
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nchild 77 5 " + boot + "\nchild 77 6 " + boot + "\n");
    // Of the two children with id 77, the one with start time 6, added last, is removed.
    record.remove_child(77);
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nchild 77 5 " + boot + "\n");
    // Ids from 1001 upward fill the record up to child_limit.
    for (int id = 1; record.entries().children.size() < orvi::leftovers::child_limit; ++id) {
        record.add_child({1000 + id, 5, boot});
    }
    const auto all_children = orvi::test::read_file(path);
    orvi::test::log_capture log;
    // Over the limit, add_child logs one line naming the process, and the file keeps its bytes.
    record.add_child({99, 5, boot});
    EXPECT_EQ(record.entries().children.size(), orvi::leftovers::child_limit);
    EXPECT_TRUE(orvi::test::read_file(path) == all_children) << "the file changed";
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[leftovers] process 99 not recorded: the record holds 256 processes"});
    for (const auto& child : record.entries().children) {
        record.remove_child(child.id);
    }
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\n");

    // Only the record file may remain in the folder, with no temporary file left from the
    // rewrites.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"velmod_leftovers.txt"});
}

// A record whose folder could not be taken at the start (a link in its
// place) takes no entry; once the folder can be taken, at a later change, the
// record is written there, with what an earlier run left in it kept for the
// next start. Until then nothing is written where the link points.
TEST(leftovers_record, a_folder_not_taken_at_the_start_is_taken_at_a_later_change)
{
    orvi::test::temporary_program_data data;
    const auto elsewhere = data.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // ORVI becomes a link to elsewhere, so the service folder cannot be taken at open.
    fs::create_directory_symlink(elsewhere, data.path() / "ORVI");
    auto& record = orvi::leftovers::record::instance();
    orvi::test::log_capture log;
    // The two 10 ms waits set how soon a folder that could not be taken is tried again.
    record.open([] { return orvi::platform::service_folder({"ORVI", "VPN Client"}, "leftovers"); },
                "velmod_leftovers.txt", {std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
    const auto lan = route("192.168.7.0", "255.255.255.0", "10.8.0.1");
    // Too soon after the start's try, then refused.
    EXPECT_FALSE(record.add_route(lan));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string why;
    EXPECT_FALSE(record.add_route(lan, &why));
    EXPECT_EQ(why, "the record of what the service leaves could not be written");
    EXPECT_FALSE(record.add_child({77, 5, ""}));
    EXPECT_TRUE(log.contains(boost::log::trivial::error,
                             "[leftovers] record could not be written: its folder is not taken"));
    EXPECT_TRUE(log.contains_text("[leftovers] folder '" + (data.path() / "ORVI").string()
                                  + "' cannot be made safe"));
    // Unlike a record not yet opened, a record whose folder failed keeps nothing in memory.
    EXPECT_TRUE(record.entries().routes.empty() && record.entries().children.empty());
    EXPECT_TRUE(fs::is_empty(elsewhere));

    // With the link gone the folder can be made under data_directory; an earlier run's record is
    // put there first.
    fs::remove(data.path() / "ORVI");
    const auto path = data.data_directory() / "velmod_leftovers.txt";
    orvi::test::write_file(path, "leftovers 1\nroute 10.0.0.0 255.255.255.0 10.8.0.1\nchild 4242 9\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first change after the wait takes the folder and merges: the earlier route and child
    // stay, and the new route follows the old one.
    EXPECT_TRUE(record.add_route(lan));
    EXPECT_EQ(orvi::test::read_file(path), "leftovers 1\nroute 10.0.0.0 255.255.255.0 10.8.0.1\n"
                                           "route 192.168.7.0 255.255.255.0 10.8.0.1\nchild 4242 9\n");
    EXPECT_TRUE(log.contains(boost::log::trivial::warning,
                             "[leftovers] record '" + path.string() + "' of an earlier run found once its folder "
                             "was taken: kept for the next start to clean up (routes: 1, processes: 1)"))
        << testing::PrintToString(log.messages());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // Closing leaves the shared instance free for any later test.
    record.close();
}

} // namespace
