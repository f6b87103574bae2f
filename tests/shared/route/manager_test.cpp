/*
 * Tests the route manager by putting a scripted ROUTE shell program alone on the search path. The
 * script logs each command line it gets and answers from files. Each test checks three things:
 * what the manager's calls return (true means the step failed), the log records it writes, and the
 * exact list of ROUTE command lines, including those run by the manager's destructor. The fixture
 * makes a fresh temporary folder, points PATH at the script, unsets SystemRoot and captures the
 * log. Its teardown closes the leftovers record singleton and deletes the folder. Tests open and
 * fill that record to check how it gates and tracks added routes.
 */
#include "shared/route/manager.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "shared/leftovers/record.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"
#include "tests/support/scoped_environment.hpp"

namespace {

namespace fs = boost::filesystem;
using boost::log::trivial::severity_level;
using orvi::route::manager;
using orvi::route::route_record;
using orvi::test::read_file;
using orvi::test::write_file;

// Answers the script replays. The manager recognises the exists, not-found and elevation texts
// only when a stream holds them exactly, so any edit here changes which branch a case takes.
const std::string exists_text = "The route addition failed: The object already exists.\r\n\r\n";
const std::string not_found_text = "The route deletion failed: Element not found.\r\n\r\n";
const std::string elevation_text = "The requested operation requires elevation.\r\n";
// Default PRINT answer. In log lines it shows up escaped, with each CR LF written as the four
// characters \r\n.
const std::string table_text = "IPv4 Route Table\r\n10.0.0.0/24 via 10.8.0.1\r\n";

// Builds a record with the netmask and gateway that every expected command line in this file
// assumes, and fails the running test if the record rejects its input.
route_record route(const std::string& destination, const std::string& netmask = "255.255.255.0",
                   const std::string& gateway = "10.8.0.1")
{
    boost::system::error_code error;
    route_record result(destination, netmask, gateway, error);
    EXPECT_FALSE(error);
    return result;
}

// A scripted ROUTE in a folder of its own: it records every command line and
// answers from files. For "ADD" (or "DELETE") it writes ADD.out to standard
// output, ADD.err to standard error and exits with ADD.code; a file named
// after the verb and the destination ("DELETE-10.0.2.0.out") takes precedence.
class stand_in_route {
public:
    // The script appends "$*" (the arguments after the program name) to calls. It then picks the
    // verb-destination answer only if that name's .code file exists, prints the .out and .err
    // files it finds and exits with the .code value, or with 0 when there is no code file. A
    // default PRINT answer is set up because any unknown error makes the manager print the table.
    explicit stand_in_route(const fs::path& folder) : folder_(folder)
    {
        fs::create_directories(folder_);
        const auto dir = folder_.string();
        write_file(program(), "#!/bin/sh\n"
                              "d='" + dir + "'\n"
                              "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                              "v=\"$1\"\n"
                              "if [ -e \"$d/$1-$2.code\" ]; then v=\"$1-$2\"; fi\n"
                              "[ -e \"$d/$v.out\" ] && /bin/cat \"$d/$v.out\"\n"
                              "[ -e \"$d/$v.err\" ] && /bin/cat \"$d/$v.err\" >&2\n"
                              "[ -e \"$d/$v.code\" ] && exit $(/bin/cat \"$d/$v.code\")\n"
                              "exit 0\n");
        // Without the execute bits the manager could not start the script;
        // route_missing_or_not_startable relies on exactly that failure.
        fs::permissions(program(), fs::owner_all | fs::group_read | fs::group_exe | fs::others_read | fs::others_exe);
        answer("PRINT", table_text, "", 0);
    }

    fs::path program() const { return folder_ / "ROUTE"; }

    // All three files are written even when empty. The .code file is the one the script tests when
    // choosing a verb-destination answer over the plain verb.
    void answer(const std::string& verb, const std::string& out, const std::string& err, int code)
    {
        write_file(folder_ / (verb + ".out"), out);
        write_file(folder_ / (verb + ".err"), err);
        write_file(folder_ / (verb + ".code"), std::to_string(code));
    }

    std::vector<std::string> calls() const
    {
        std::vector<std::string> result;
        std::istringstream in(read_file(folder_ / "calls"));
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }

    // Deleting the file lets a later calls() see only the runs made after this point, for example
    // only those made by a destructor.
    void forget_calls() const { fs::remove(folder_ / "calls"); }

private:
    fs::path folder_;
};

class route_manager : public ::testing::Test {
protected:
    // Members are built in declaration order, so root_ exists before route_ creates root_/bin in
    // it. PATH then names only that folder, and SystemRoot is unset, so lookup finds the scripted
    // ROUTE first.
    route_manager()
        : root_(fs::temp_directory_path() / fs::unique_path("orvi-route-%%%%-%%%%")), route_(root_ / "bin"),
          path_("PATH"), system_root_("SystemRoot")
    {
        path_.set(route_.program().parent_path().string());
        system_root_.unset();
    }
    // The error_code overload keeps a failed folder removal from throwing out of the destructor.
    ~route_manager() override
    {
        // A record a test named goes with its folder.
        orvi::leftovers::record::instance().close();
        boost::system::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Every manager message carries the "[route_manager] " tag, so callers pass only the text
    // after it.
    bool logged(severity_level severity, const std::string& message) const
    {
        return log_.contains(severity, "[route_manager] " + message);
    }

    fs::path root_;
    stand_in_route route_;
    orvi::test::scoped_environment_variable path_;
    orvi::test::scoped_environment_variable system_root_;
    orvi::test::log_capture log_;
};

// One ROUTE answer and what it must produce. failed is the expected return of add or remove;
// severities pairs with lines by index.
struct answer_case {
    std::string what;
    std::string out;
    std::string err;
    int code;
    bool failed;
    std::vector<std::string> lines; // after the tag; severities below
    std::vector<severity_level> severities;
};

// Success is " OK!" or "Correcto" anywhere in standard output, whatever the exit code. "exists" is
// a warning and not a failure, but the route is not held. Any other answer logs "unknown error",
// then each non-empty stream escaped, then the table. For "nothing at all" that gives two lines:
// unknown error and table.
TEST_F(route_manager, add_reads_route_output)
{
    const std::string failed = "route could not be added: ";
    // The escaped form of table_text after a header line, as the manager logs it when an answer is
    // not understood.
    const std::string table = "route table: \n" + std::string("IPv4 Route Table\\r\\n10.0.0.0/24 via 10.8.0.1\\r\\n");
    const std::vector<answer_case> cases = {
        {"english success", " OK!\r\n", "", 0, false, {"route added"}, {severity_level::info}},
        {"spanish success, exit code ignored", "Correcto\r\n", "", 5, false, {"route added"}, {severity_level::info}},
        {"OK anywhere, with errors", "xxOKxx", "noise", 1, false, {"route added"}, {severity_level::info}},
        {"exists", "", exists_text, 1, false, {failed + "route exists"}, {severity_level::warning}},
        {"exists wins over elevation", elevation_text, exists_text, 1, false, {failed + "route exists"},
         {severity_level::warning}},
        {"elevation", elevation_text, "", 1, true, {failed + "no elevated privileges"}, {severity_level::error}},
        {"exists text with more", "", exists_text + "x", 1, true,
         {failed + "unknown error",
          "route (std err): The route addition failed: The object already exists.\\r\\n\\r\\nx", table},
         {severity_level::error, severity_level::error, severity_level::error}},
        {"elevation text with more", elevation_text + "Press any key\r\n", "", 1, true,
         {failed + "unknown error",
          "route (std out): The requested operation requires elevation.\\r\\nPress any key\\r\\n", table},
         {severity_level::error, severity_level::error, severity_level::error}},
        {"lower-case ok", "ok\n", "", 0, true, {failed + "unknown error", "route (std out): ok\\n", table},
         {severity_level::error, severity_level::error, severity_level::error}},
        {"nothing at all", "", "", 0, true, {failed + "unknown error", table},
         {severity_level::error, severity_level::error}},
        {"both streams", "out\x01", "err", 2, true,
         {failed + "unknown error", "route (std out): out\\x01", "route (std err): err", table},
         {severity_level::error, severity_level::error, severity_level::error, severity_level::error}},
    };
    // Each case resets both answers, forgets calls and clears the log. The destructor's DELETE
    // must succeed, and only this case's runs and records may be checked.
    const auto r = route("10.0.0.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route_.answer("ADD", c.out, c.err, c.code);
        route_.answer("DELETE", " OK!\r\n", "", 0);
        route_.forget_calls();
        log_.clear();
        {
            manager m;
            // The inner block ends the manager before calls are read, so its destructor's DELETE
            // is included in the list.
            EXPECT_EQ(m.add(r), c.failed);
            const auto records = log_.records();
            // info "adding route", trace command line, then the answer's lines.
            ASSERT_EQ(records.size(), 2 + c.lines.size());
            EXPECT_EQ(records[0].severity, severity_level::info);
            EXPECT_EQ(records[0].message,
                      "[route_manager] adding route: destination: 10.0.0.0, netmask: 255.255.255.0, gateway: 10.8.0.1");
            EXPECT_EQ(records[1].severity, severity_level::trace);
            EXPECT_EQ(records[1].message, "[route_manager] \"" + route_.program().string() +
                                              "\" ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1");
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                EXPECT_EQ(records[2 + i].severity, c.severities[i]);
                EXPECT_EQ(records[2 + i].message, "[route_manager] " + c.lines[i]);
            }
        }
        // Only a route that ROUTE added is removed when the manager goes.
        std::vector<std::string> expected = {"ADD 10.0.0.0 MASK 255.255.255.0 10.8.0.1"};
        // Only the unknown-error path has more than one line, and only that path runs PRINT.
        // Exists and elevation log a single line and print nothing.
        if (c.lines.size() > 1) {
            expected.push_back("PRINT");
        }
        // A route counts as added only on success. An "exists" answer means ROUTE did not add it,
        // so the destructor does not delete it.
        if (c.lines.front() == "route added") {
            expected.push_back("DELETE 10.0.0.0 MASK 255.255.255.0 10.8.0.1");
        }
        EXPECT_EQ(route_.calls(), expected);
    }
}

// The not-found text counts as a quiet success, with a warning. The exists text belongs to ADD, so
// a DELETE that answers with it is an unknown error and prints the table.
TEST_F(route_manager, remove_reads_route_output)
{
    const std::string failed = "route could not be removed: ";
    const std::vector<answer_case> cases = {
        {"success", " OK!\r\n", "", 0, false, {"route removed"}, {severity_level::info}},
        {"spanish success", "Correcto", "", 1, false, {"route removed"}, {severity_level::info}},
        {"not found", "", not_found_text, 1, false, {failed + "route does not exist"}, {severity_level::warning}},
        {"the other verb's text", "", exists_text, 1, true,
         {failed + "unknown error",
          "route (std err): The route addition failed: The object already exists.\\r\\n\\r\\n",
          "route table: \nIPv4 Route Table\\r\\n10.0.0.0/24 via 10.8.0.1\\r\\n"},
         {severity_level::error, severity_level::error, severity_level::error}},
        {"elevation", elevation_text, "", 1, true, {failed + "no elevated privileges"}, {severity_level::error}},
    };
    const auto added = route("10.0.0.0");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        route_.answer("ADD", " OK!\r\n", "", 0);
        route_.answer("DELETE", c.out, c.err, c.code);
        route_.forget_calls();
        {
            manager m;
            // The add must succeed so that the manager holds the route the removal then acts on.
            ASSERT_FALSE(m.add(added));
            log_.clear();
            EXPECT_EQ(m.remove(added), c.failed);
            const auto records = log_.records();
            ASSERT_EQ(records.size(), 2 + c.lines.size());
            EXPECT_EQ(records[0].message, "[route_manager] removing route: destination: 10.0.0.0, netmask: "
                                          "255.255.255.0, gateway: 10.8.0.1");
            EXPECT_EQ(records[1].message, "[route_manager] \"" + route_.program().string() +
                                              "\" DELETE 10.0.0.0 MASK 255.255.255.0 10.8.0.1");
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                EXPECT_EQ(records[2 + i].severity, c.severities[i]);
                EXPECT_EQ(records[2 + i].message, "[route_manager] " + c.lines[i]);
            }
            // Answers are reset before the block ends, so a route still held is deleted cleanly by
            // the destructor. Forgetting calls leaves only the destructor's runs to count.
            route_.answer("DELETE", " OK!\r\n", "", 0);
            route_.forget_calls();
        }
        // A successful removal drops the record; "not found" and failures keep it.
        const bool dropped = c.lines.front() == "route removed";
        EXPECT_EQ(route_.calls().size(), dropped ? 0u : 1u);
    }
}

// The destructor removes each added route once, in order, also after a failed
// removal, and leaves alone what it did not add or has removed already.
TEST_F(route_manager, destructor_removes_what_was_added)
{
    route_.answer("ADD", " OK!\r\n", "", 0);
    route_.answer("DELETE", " OK!\r\n", "", 0);
    route_.answer("ADD-10.0.9.0", "", exists_text, 1);
    route_.answer("DELETE-10.0.2.0", "", "Access denied", 1);
    {
        manager m;
        for (const auto* destination : {"10.0.1.0", "10.0.2.0", "10.0.9.0", "10.0.3.0", "10.0.4.0"}) {
            EXPECT_FALSE(m.add(route(destination)));
        }
        EXPECT_FALSE(m.remove(route("10.0.4.0")));
        EXPECT_FALSE(m.remove(route("10.0.7.0")));
        route_.forget_calls();
        log_.clear();
    }
    EXPECT_EQ(route_.calls(), (std::vector<std::string>{"DELETE 10.0.1.0 MASK 255.255.255.0 10.8.0.1",
                                                         "DELETE 10.0.2.0 MASK 255.255.255.0 10.8.0.1", "PRINT",
                                                         "DELETE 10.0.3.0 MASK 255.255.255.0 10.8.0.1"}));
    const auto messages = log_.messages();
    ASSERT_FALSE(messages.empty());
    // The log was cleared just before the block ended, so the destructor's own entry line comes
    // first.
    EXPECT_EQ(messages.front(), "[route_manager] ~manager");
    EXPECT_TRUE(logged(severity_level::error, "route could not be removed: unknown error"));
}

// A route is in the record of leftovers from before ROUTE adds it until it
// is removed; one that existed already is not ours to leave behind.
TEST_F(route_manager, the_record_holds_each_added_route_until_it_is_removed)
{
    const auto record = root_ / "leftovers.txt";
    const auto seen = root_ / "seen";
    write_file(route_.program(), "#!/bin/sh\n"
                                 "printf '%s\\n' \"$1 $2\" >> '" + seen.string() + "'\n"
                                 "/bin/cat '" + record.string() + "' >> '" + seen.string() + "'\n"
                                 "if [ \"$2\" = 10.0.9.0 ]; then printf '" + exists_text + "' >&2; exit 1; fi\n"
                                 "echo ' OK!'\n");
    // The fixture's destructor closes this singleton again before root_ is deleted.
    orvi::leftovers::record::instance().open(record);
    {
        manager m;
        EXPECT_FALSE(m.add(route("10.0.1.0")));
        EXPECT_FALSE(m.add(route("10.0.9.0")));
        EXPECT_EQ(read_file(record), "leftovers 1\nroute 10.0.1.0 255.255.255.0 10.8.0.1\n");
    }
    EXPECT_EQ(read_file(record), "leftovers 1\n");
    EXPECT_EQ(read_file(seen), "ADD 10.0.1.0\nleftovers 1\nroute 10.0.1.0 255.255.255.0 10.8.0.1\n"
                               "ADD 10.0.9.0\nleftovers 1\nroute 10.0.1.0 255.255.255.0 10.8.0.1\n"
                               "route 10.0.9.0 255.255.255.0 10.8.0.1\n"
                               "DELETE 10.0.1.0\nleftovers 1\nroute 10.0.1.0 255.255.255.0 10.8.0.1\n");
}

// A full record takes no more routes: the add fails before ROUTE runs, and
// works again once there is room.
TEST_F(route_manager, an_add_fails_without_running_route_while_the_record_is_full)
{
    route_.answer("ADD", " OK!\r\n", "", 0);
    route_.answer("DELETE", " OK!\r\n", "", 0);
    const auto record = root_ / "leftovers.txt";
    auto& leftovers = orvi::leftovers::record::instance();
    leftovers.open(record);
    const auto filler = route("10.1.0.0");
    // The record accepts the same route repeatedly: each add_route of filler takes one more slot
    // until route_limit is reached.
    for (std::size_t i = 0; i < orvi::leftovers::route_limit; ++i) {
        ASSERT_TRUE(leftovers.add_route(filler));
    }
    const auto full = read_file(record);
    {
        manager m;
        route_.forget_calls();
        EXPECT_TRUE(m.add(route("10.0.1.0")));
        EXPECT_EQ(route_.calls(), std::vector<std::string>{});
        EXPECT_EQ(read_file(record), full);
        // The expected message states 256, so it matches only while route_limit is 256.
        EXPECT_TRUE(logged(severity_level::error, "route could not be added: the record of what the service leaves "
                                                  "holds 256 routes already"));
        // Freeing one slot is enough for the next add to run ROUTE and succeed.
        leftovers.remove_route(filler);
        EXPECT_FALSE(m.add(route("10.0.1.0")));
        EXPECT_EQ(route_.calls(), std::vector<std::string>{"ADD 10.0.1.0 MASK 255.255.255.0 10.8.0.1"});
    }
    for (std::size_t i = 1; i < orvi::leftovers::route_limit; ++i) {
        leftovers.remove_route(filler);
    }
    EXPECT_EQ(read_file(record), "leftovers 1\n");
}

// A route whose record cannot be written (something that is no file holds
// the record's place) is not added: ROUTE does not run, and the step fails.
// It is added once the record can be written again.
TEST_F(route_manager, an_add_fails_without_running_route_while_the_record_cannot_be_written)
{
    route_.answer("ADD", " OK!\r\n", "", 0);
    route_.answer("DELETE", " OK!\r\n", "", 0);
    const auto record = root_ / "leftovers.txt";
    // Writing a file inside the record's path makes that path a directory, which cannot be written
    // as the record.
    write_file(record / "inside", "x");
    auto& leftovers = orvi::leftovers::record::instance();
    leftovers.open(record);
    {
        manager m;
        route_.forget_calls();
        EXPECT_TRUE(m.add(route("10.0.1.0")));
        EXPECT_EQ(route_.calls(), std::vector<std::string>{});
        EXPECT_TRUE(leftovers.entries().routes.empty());
        EXPECT_TRUE(logged(severity_level::error, "route could not be added: the record of what the service leaves "
                                                  "could not be written"));
        // With the directory gone, the record file can be created again, and the next add writes
        // it before running ROUTE.
        fs::remove_all(record);
        EXPECT_FALSE(m.add(route("10.0.1.0")));
        EXPECT_EQ(route_.calls(), std::vector<std::string>{"ADD 10.0.1.0 MASK 255.255.255.0 10.8.0.1"});
        EXPECT_EQ(read_file(record), "leftovers 1\nroute 10.0.1.0 255.255.255.0 10.8.0.1\n");
    }
    EXPECT_EQ(read_file(record), "leftovers 1\n");
}

// Adds and removals in sequence: what ROUTE is asked to delete, by the
// manager and then by its destructor, and what stays in the record.
TEST_F(route_manager, adds_and_removals_delete_each_route_once)
{
    // Each case lists the DELETE runs made by remove calls and those left to the destructor.
    // Adding a route twice still leads to one DELETE only.
    struct step {
        char verb; // 'a' add, 'r' remove
        const char* destination;
    };
    struct sequence_case {
        std::string what;
        std::vector<step> steps;
        std::vector<std::string> deleted_by_calls;
        std::vector<std::string> deleted_by_destructor;
    };
    const std::vector<sequence_case> cases = {
        {"the same route twice, removed once", {{'a', "10.0.1.0"}, {'a', "10.0.1.0"}, {'r', "10.0.1.0"}},
         {"10.0.1.0"}, {}},
        {"the same route twice, removed by the destructor", {{'a', "10.0.1.0"}, {'a', "10.0.1.0"}}, {}, {"10.0.1.0"}},
        {"several routes, the middle one removed",
         {{'a', "10.0.1.0"}, {'a', "10.0.2.0"}, {'a', "10.0.3.0"}, {'r', "10.0.2.0"}}, {"10.0.2.0"},
         {"10.0.1.0", "10.0.3.0"}},
        {"several routes, each twice, the last one removed",
         {{'a', "10.0.1.0"}, {'a', "10.0.2.0"}, {'a', "10.0.1.0"}, {'a', "10.0.2.0"}, {'r', "10.0.2.0"}},
         {"10.0.2.0"}, {"10.0.1.0"}},
        {"every route removed", {{'a', "10.0.1.0"}, {'a', "10.0.2.0"}, {'r', "10.0.1.0"}, {'r', "10.0.2.0"}},
         {"10.0.1.0", "10.0.2.0"}, {}},
    };
    route_.answer("ADD", " OK!\r\n", "", 0);
    route_.answer("DELETE", " OK!\r\n", "", 0);
    const auto record = root_ / "leftovers.txt";
    const auto deletes = [](const std::vector<std::string>& destinations) {
        std::vector<std::string> result;
        for (const auto& destination : destinations) {
            result.push_back("DELETE " + destination + " MASK 255.255.255.0 10.8.0.1");
        }
        return result;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts with no record file, so the final check sees only the header the open
        // writes.
        fs::remove(record);
        orvi::leftovers::record::instance().open(record);
        {
            manager m;
            route_.forget_calls();
            for (const auto& s : c.steps) {
                if (s.verb == 'a') {
                    EXPECT_FALSE(m.add(route(s.destination)));
                } else {
                    EXPECT_FALSE(m.remove(route(s.destination)));
                }
            }
            std::vector<std::string> removals;
            for (const auto& call : route_.calls()) {
                // rfind with position 0 tests whether the call starts with DELETE, so ADD runs are
                // left out.
                if (call.rfind("DELETE", 0) == 0) {
                    removals.push_back(call);
                }
            }
            EXPECT_EQ(removals, deletes(c.deleted_by_calls));
            route_.forget_calls();
        }
        EXPECT_EQ(route_.calls(), deletes(c.deleted_by_destructor));
        EXPECT_EQ(read_file(record), "leftovers 1\n");
    }
}

// The table comes back exactly as ROUTE wrote it, CR LF included, from a single PRINT run.
TEST_F(route_manager, print_returns_standard_output)
{
    manager m;
    EXPECT_EQ(m.print(), table_text);
    EXPECT_EQ(route_.calls(), std::vector<std::string>{"PRINT"});
}

// Where ROUTE is looked up: the search path, then %SystemRoot%/System32.
TEST_F(route_manager, lookup)
{
    const fs::path system_root = root_ / "Windows";
    // A second scripted ROUTE under root_/Windows/System32 gives the System32 fallback something
    // to find.
    stand_in_route system_route(system_root / "System32");
    const fs::path empty_folder = root_ / "empty";
    fs::create_directories(empty_folder);
    const std::string fatal_in = "ROUTE: executable not found in '%SystemRoot%/System32/ROUTE'";
    struct lookup_case {
        std::string what;
        std::optional<std::string> path;
        std::optional<std::string> system_root;
        fs::path found;
        std::vector<std::pair<severity_level, std::string>> lines;
    };
    // An empty found path means lookup failed. Empty PATH entries and a folder without ROUTE do
    // not stop the search. SystemRoot pointing to an existing folder with no System32 copy gives
    // one fatal line naming the fallback. A missing or unset SystemRoot adds an error line first,
    // and the unset case also logs the C:\Windows default it tries.
    const std::vector<lookup_case> cases = {
        {"on the search path", route_.program().parent_path().string(), system_root.string(), route_.program(), {}},
        {"second folder of the search path", "::" + empty_folder.string() + ":" + route_.program().parent_path().string(),
         std::nullopt, route_.program(), {}},
        {"in System32", empty_folder.string(), system_root.string(), system_route.program(), {}},
        {"PATH unset", std::nullopt, system_root.string(), system_route.program(), {}},
        {"no System32 copy", empty_folder.string(), empty_folder.string(), {}, {{severity_level::fatal, fatal_in}}},
        {"SystemRoot missing", empty_folder.string(), (root_ / "absent").string(), {},
         {{severity_level::error, "'SystemRoot' environmental variable does not point to an existing directory"},
          {severity_level::fatal, "ROUTE: executable not found"}}},
        {"SystemRoot unset", empty_folder.string(), std::nullopt, {},
         {{severity_level::debug,
           "'SystemRoot' environmental variable does not exist; pretending it points to 'C:\\Windows'"},
          {severity_level::error, "'SystemRoot' environmental variable does not point to an existing directory"},
          {severity_level::fatal, "ROUTE: executable not found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // PATH and SystemRoot are set per case, and a std::nullopt value unsets the variable, as
        // the "PATH unset" case needs.
        path_.set(c.path);
        system_root_.set(c.system_root);
        log_.clear();
        EXPECT_EQ(orvi::route::find_route_executable(), c.found);
        const auto records = log_.records();
        ASSERT_EQ(records.size(), c.lines.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].severity, c.lines[i].first);
            EXPECT_EQ(records[i].message, "[route_manager] " + c.lines[i].second);
        }
    }
}

// No ROUTE, or one that cannot be started: every operation fails with its
// error lines and nothing throws, the destructor included.
TEST_F(route_manager, route_missing_or_not_startable)
{
    // With no ROUTE on PATH and SystemRoot unset, lookup fails. add and remove return true, print
    // returns "", and nothing starts the "adding route" line.
    const auto r = route("10.0.0.0");
    {
        path_.set((root_ / "nowhere").string());
        log_.clear();
        manager m;
        EXPECT_TRUE(m.add(r));
        EXPECT_TRUE(m.remove(r));
        EXPECT_EQ(m.print(), "");
        EXPECT_TRUE(logged(severity_level::fatal, "ROUTE: executable not found"));
        EXPECT_TRUE(log_.contains_text("[route_manager] route table could not be printed: "));
        EXPECT_FALSE(log_.contains_text("adding route"));
    }
    // The fixture's script was never run, since PATH no longer leads to it.
    EXPECT_TRUE(route_.calls().empty());

    struct broken_case {
        std::string what;
        std::string content;
        fs::perms permissions;
    };
    // In both cases lookup finds the System32 file, but starting it fails: once because its
    // interpreter does not exist, once because it lacks the execute bit.
    const std::vector<broken_case> cases = {
        {"interpreter missing", "#!/nonexistent/sh\n", fs::owner_all},
        {"not executable", "#!/bin/sh\necho ' OK!'\n", fs::owner_read | fs::owner_write},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path system_root = root_ / c.what;
        write_file(system_root / "System32" / "ROUTE", c.content);
        fs::permissions(system_root / "System32" / "ROUTE", c.permissions);
        path_.set((root_ / "nowhere").string());
        system_root_.set(system_root.string());
        log_.clear();
        {
            manager m;
            EXPECT_TRUE(m.add(r));
            EXPECT_TRUE(m.remove(r));
            EXPECT_EQ(m.print(), "");
        }
        // A start failure is reported under "ROUTE could not be run" for both verbs, and no route
        // counts as added.
        EXPECT_TRUE(log_.contains_text("[route_manager] route could not be added: ROUTE could not be run: "));
        EXPECT_TRUE(log_.contains_text("[route_manager] route could not be removed: ROUTE could not be run: "));
        EXPECT_FALSE(log_.contains_text("route added"));
    }
}

// A ROUTE that never answers is ended, with what it started, once its time is
// up; the step fails as a ROUTE that cannot run.
TEST_F(route_manager, a_route_that_hangs_is_ended_and_the_step_fails)
{
    // The script records the pid of a background sleep, then its own pid, and then execs sleep so
    // that its own pid keeps running. The manager must end both after the time limit.
    const auto pids = root_ / "pids";
    write_file(route_.program(), "#!/bin/sh\n"
                                 "/bin/sleep 600 & echo $! >> '" + pids.string() + "'\n"
                                 "echo $$ >> '" + pids.string() + "'\n"
                                 "exec /bin/sleep 600\n");
    {
        manager m;
        EXPECT_TRUE(m.add(route("10.0.0.0")));
    }
    EXPECT_TRUE(log_.contains_text("[route_manager] route could not be added: ROUTE could not be run: ended after " +
                                   std::to_string(manager::time_limit.count() * 1000) + " ms"));
    std::istringstream started(read_file(pids));
    int count = 0;
    for (int pid = 0; started >> pid; ++count) {
        // Signal 0 only checks whether the process exists. Each pid gets up to 500 checks 10 ms
        // apart, about five seconds, to disappear.
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(::kill(pid, 0), 0) << pid;
    }
    // Two pids confirm the script ran far enough to start the background sleep before it was
    // ended.
    EXPECT_EQ(count, 2);
}

// The path goes between double quotes as it is: blanks and ampersands included.
TEST_F(route_manager, path_with_blanks_and_ampersands)
{
    // The folder name holds blanks and ampersands. The trace line shows the path quoted unchanged,
    // and both the ADD and the destructor's DELETE reach the script.
    stand_in_route odd(root_ / "a&b c&&d");
    odd.answer("ADD", " OK!\r\n", "", 0);
    odd.answer("DELETE", " OK!\r\n", "", 0);
    path_.set(odd.program().parent_path().string());
    {
        manager m;
        EXPECT_FALSE(m.add(route("192.168.7.0")));
        EXPECT_TRUE(log_.contains(severity_level::trace, "[route_manager] \"" + odd.program().string() +
                                                             "\" ADD 192.168.7.0 MASK 255.255.255.0 10.8.0.1"));
    }
    EXPECT_EQ(odd.calls(), (std::vector<std::string>{"ADD 192.168.7.0 MASK 255.255.255.0 10.8.0.1",
                                                      "DELETE 192.168.7.0 MASK 255.255.255.0 10.8.0.1"}));
}

// A double quote cannot be written inside a quoted program name: such a ROUTE
// is not run.
TEST_F(route_manager, path_with_a_double_quote_is_refused)
{
    // A double quote in the folder name makes the add fail before ROUTE starts, so the script
    // records no call.
    stand_in_route odd(root_ / "a\"b");
    odd.answer("ADD", " OK!\r\n", "", 0);
    path_.set(odd.program().parent_path().string());
    {
        manager m;
        EXPECT_TRUE(m.add(route("192.168.7.0")));
        EXPECT_TRUE(log_.contains_text("[route_manager] route could not be added: ROUTE path holds a double quote"));
    }
    EXPECT_TRUE(odd.calls().empty());
}

} // namespace
