/*
 * Exercises the configuration singleton against its JSON file in a program data folder: loading,
 * validating and deleting the file at start, merging change requests into it, replacing it
 * privately and whole, setting aside entries it does not trust, and keeping the settings in use
 * equal to what the file holds. Cases that need a newly constructed store run in a child forked by
 * EXPECT_EXIT, which exits 0 when every check holds and prints what differed to standard error.
 * Signal counts come from one counting slot per setting, and an fsync defined here lets a test
 * make flushing a folder fail.
 */
#include "vpn_client/configuration/configuration.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/ptree_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"

// While set, flushing a folder fails as a failing disk would; flushing a
// file still works. The program's own fsync, in place of the system's.
std::atomic<bool> folder_flush_fails{false};

// fstat decides whether the descriptor is a folder, and a failing fstat falls through to a real
// flush; that flush goes straight to the system call, because calling fsync by name would reach
// this function again.
extern "C" int fsync(int fd)
{
    struct stat status {};
    if (folder_flush_fails.load() && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

namespace fs = boost::filesystem;
using velmo::configuration::configuration;
using boost::log::trivial::severity_level;

// Keeps only the store's lines, those starting with the 16-character tag "[configuration] ", and
// strips the tag so that expected lines can be written without it.
std::vector<std::string> configuration_messages(const orvi::test::log_capture& log)
{
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
        if (m.rfind("[configuration] ", 0) == 0) {
            out.push_back(m.substr(16));
        }
    }
    return out;
}

// Each test works in the data folder of program_data_, made by the constructor, where
// configuration.json is the file the store reads and writes.
class file : public orvi::test::program_data_test {
protected:
    file() { fs::create_directories(program_data_.data_directory()); }

    // Tests prepare the file and a log capture before their first call, since that call is what
    // constructs the store and logs its start.
    configuration& config() { return configuration::instance(); }
    fs::path path() const { return program_data_.data_directory() / "configuration.json"; }
    std::string path_text() const { return path().string(); }
    std::string stored() const { return orvi::test::read_file(path()); }
    boost::property_tree::ptree stored_tree() const { return orvi::auxiliary::ptree_from_json(stored()); }
    void write(const std::string& text) const { orvi::test::write_file(path(), text); }

    // Files in the data folder other than configuration.json.
    std::vector<std::string> strays() const
    {
        std::vector<std::string> out;
        // Temporary files and set-aside entries show up here, which lets tests check that nothing
        // is left beside the file.
        for (const auto& entry : fs::directory_iterator(program_data_.data_directory())) {
            if (entry.path().filename() != "configuration.json") {
                out.push_back(entry.path().filename().string());
            }
        }
        return out;
    }

    // connect takes the setting's index as a template argument, so a fold over an index sequence
    // from 0 to setting_count - 1 connects one slot per setting, each incrementing emitted at its
    // own index.
    template <std::size_t... N>
    void count_signals(std::vector<int>& emitted, std::index_sequence<N...>)
    {
        // One zeroed counter per setting, sized before any slot can fire.
        emitted.assign(configuration::setting_count, 0);
        (config().template connect<N>([&emitted](const std::string&) { ++emitted[N]; }), ...);
    }
    std::vector<int> count_signals()
    {
        std::vector<int> emitted;
        count_signals(emitted, std::make_index_sequence<configuration::setting_count>());
        return emitted;
    }
};

// Adds the two lines that loading the defaults logs, the tail of every start that falls back to
// them.
std::vector<std::string> with_defaults(std::vector<std::string> head)
{
    head.push_back("loading default configuration...");
    head.push_back("default configuration loaded");
    return head;
}

} // namespace

TEST_F(file, construction_loads_a_valid_file_with_scalars_as_text)
{
    const std::string text = R"({"proxy":{"port":8080,"enabled":true,"authentication":{"password":"pw"}},)"
                             R"("log":{"severity_level":"info"}})";
    write(text);
    orvi::test::log_capture log;
    // The capture is made first so it holds the construction's lines.
    config();
    EXPECT_EQ(configuration_messages(log),
              (std::vector<std::string>{"reading configuration file '" + path_text() + "'...",
                                        "validating configuration...", "configuration validated",
                                        "loading configuration...", "configuration loaded"}));
    // Numbers and booleans in the file are read back as the text "8080" and "true".
    EXPECT_EQ(config().get(configuration::proxy_port), "8080");
    EXPECT_EQ(config().get(configuration::proxy_enabled), "true");
    EXPECT_EQ(config().get(configuration::proxy_authentication_password), "pw");
    EXPECT_EQ(config().get(configuration::log_severity_level), "info");
    // Settings the file lacks take their defaults; the file stays as it was.
    EXPECT_EQ(config().get(configuration::stunnel_port), "9255");
    // Compared as text, so the start must not rewrite a valid file, not even its formatting.
    EXPECT_EQ(stored(), text);
    // The password is in the file yet must not be logged; pw followed by a quote is how it would
    // appear at the end of a quoted value.
    EXPECT_FALSE(log.contains_text("pw'"));
}

TEST_F(file, construction_applies_the_defaults_and_deletes_a_bad_file)
{
    struct bad_file {
        std::string name;
        std::optional<std::string> text;
        std::vector<std::string> messages; // between the read message and the default messages
    };
    // In the unrecognised case the array's two elements have empty keys in the property tree, so
    // each is reported as 'extra.' and the total with proxy.hostname is 3; proxy.host is valid,
    // yet the whole file is dropped and the host stays empty. Forty nested arrays are reported as
    // malformed JSON, and a line separator counts as a control character.
    const std::vector<bad_file> cases = {
        {"missing", std::nullopt, {}},
        {"malformed", R"({"proxy":{"host":"a")", {"invalid configuration file 'P': contains malformed JSON"}},
        {"unrecognised",
         R"({"proxy":{"host":"kept?","hostname":"x"},"extra":[1,2]})",
         {"validating configuration...", "unrecognized setting 'proxy.hostname'", "unrecognized setting 'extra.'",
          "unrecognized setting 'extra.'", "configuration validated with errors (3 unrecognized settings)"}},
        {"one unrecognised", R"({"log":{"severity":"info"}})",
         {"validating configuration...", "unrecognized setting 'log.severity'",
          "configuration validated with errors (1 unrecognized setting)"}},
        {"empty object", "{}",
         {"validating configuration...", "unrecognized setting ''",
          "configuration validated with errors (1 unrecognized setting)"}},
        {"control character", "{\"proxy\":{\"host\":\"a\\nremote evil\"}}",
         {"validating configuration...",
          "refused value of setting 'proxy.host': contains a control character",
          "configuration validated with errors (1 refused value)"}},
        {"line separator in a certificate path", "{\"rest\":{\"ssl\":{\"certificate\":\"a\xe2\x80\xa8" "b.pem\"}}}",
         {"validating configuration...",
          "refused value of setting 'rest.ssl.certificate': contains a control character",
          "configuration validated with errors (1 refused value)"}},
        {"too deep", std::string(40, '[') + std::string(40, ']'),
         {"invalid configuration file 'P': contains malformed JSON"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a fresh store; run it in a child of the test.
        auto run = [&] {
                if (c.text) {
                    write(*c.text);
                }
                orvi::test::log_capture log;
                // Constructs the store in the child, after the file is in place.
                config();
                std::vector<std::string> expected;
                if (c.text) {
                    expected.push_back("reading configuration file '" + path_text() + "'...");
                } else {
                    expected.push_back("configuration file '" + path_text() + "' does not exist");
                }
                for (auto m : c.messages) {
                    // The three characters 'P', quotes included, are replaced by the quoted path
                    // of the file.
                    if (auto p = m.find("'P'"); p != std::string::npos) {
                        m.replace(p, 3, "'" + path_text() + "'");
                    }
                    expected.push_back(m);
                }
                // Besides the lines, a bad file must be gone after the start, proxy.host must be
                // at its empty default, and setting 0 must report its default.
                const bool ok = configuration_messages(log) == with_defaults(expected) && !fs::exists(path())
                                && config().get(configuration::proxy_host) == "" && config().is_default(0);
                if (!ok) {
                    for (const auto& m : configuration_messages(log)) {
                        fprintf(stderr, "%s\n", m.c_str());
                    }
                }
                std::exit(ok ? 0 : 1);
        };
        // The parent checks only the exit code; the empty pattern accepts any standard error.
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(file, construction_without_program_data_runs_on_the_defaults)
{
    struct case_row {
        std::optional<std::string> program_data;
        std::string reason;
    };
    // Unset and empty ProgramData give the same reason; a path that is no folder gives the other.
    const std::vector<case_row> cases = {
        {std::nullopt, "'ProgramData' is not set"},
        {"", "'ProgramData' is not set"},
        {"/nonexistent/program-data", "'ProgramData' is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + " " + c.program_data.value_or("(unset)"));
        // ProgramData is changed only in the child, so later cases and tests in the parent keep
        // their environment.
        auto run = [&] {
                if (c.program_data) {
                    ::setenv("ProgramData", c.program_data->c_str(), 1);
                } else {
                    ::unsetenv("ProgramData");
                }
                orvi::test::log_capture log;
                config();
                const std::vector<std::string> expected = {
                    "no configuration file is used: " + c.reason + "; the default settings apply",
                    "loading default configuration...", "default configuration loaded"};
                // No read line comes first: the start logs the reason and then loads the defaults.
                bool ok = configuration_messages(log) == expected;
                // Storing fails without a place for the file, and says why.
                log.clear();
                std::string failure;
                // The store's failure text must carry the same reason as the start line and be
                // logged as an error with the tag.
                ok = ok && !config().store(config().document(), &failure)
                     && failure == "configuration could not be stored: " + c.reason
                     && log.contains(severity_level::error, "[configuration] " + failure);
                std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(file, change_request_without_a_file_stores_only_the_request)
{
    config();
    // Counted after construction, so only the reload's emissions count.
    auto emitted = count_signals();
    orvi::test::log_capture log;
    EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"host":"proxy.local","port":"3128","type":"http"}})")));
    // The type is already http, so it is logged as unchanged and not counted; with no file to
    // merge into, storing writes the request alone.
    EXPECT_EQ(configuration_messages(log),
              (std::vector<std::string>{
                  "reloading configuration...", "validating configuration...", "configuration validated",
                  "'proxy host' changed to 'proxy.local'", "'proxy port' changed to '3128'",
                  "'proxy type' not changed to 'http' (already up-to-date)", "configuration reloaded (2 changes)",
                  "configuration file '" + path_text() + "' does not exist", "storing configuration...",
                  "configuration stored"}));
    // Stored with four-space indents and a final newline, members in the request's order.
    EXPECT_EQ(stored(), "{\n    \"proxy\": {\n        \"host\": \"proxy.local\",\n        \"port\": \"3128\",\n"
                        "        \"type\": \"http\"\n    }\n}\n");
    std::vector<int> expected(configuration::setting_count, 0);
    expected[configuration::proxy_host] = 1;
    expected[configuration::proxy_port] = 1;
    // Only the two settings that changed emit, one signal each.
    EXPECT_EQ(emitted, expected);
    EXPECT_TRUE(strays().empty());
}

// A stored file is its owner's alone, also under a umask that takes nothing away.
TEST_F(file, stored_file_is_private_under_umask_000)
{
    config();
    // The umask is put back right after the reload, so later file creations in the test process
    // are masked as before.
    const mode_t previous = ::umask(000);
    const bool stored = config().reload(std::string(R"({"proxy":{"host":"proxy.local"}})"));
    ::umask(previous);
    EXPECT_TRUE(stored);
    struct stat info {};
    ASSERT_EQ(::lstat(path().c_str(), &info), 0);
    // 07777 takes in the setuid, setgid and sticky bits too, so those must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(file, change_request_merges_into_the_existing_file)
{
    write(R"({"stunnel":{"port":"9999"},"proxy":{"host":"old"}})");
    config();
    orvi::test::log_capture log;
    EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"host":"new","authentication":{"password":"pw"}}})")));
    // The reload logs its changes before the file is read and validated to merge into, and the
    // password's value appears only as asterisks.
    EXPECT_EQ(configuration_messages(log),
              (std::vector<std::string>{
                  "reloading configuration...", "validating configuration...", "configuration validated",
                  "'proxy host' changed to 'new'", "'proxy authentication.password' changed to '********'",
                  "configuration reloaded (2 changes)", "reading configuration file '" + path_text() + "'...",
                  "validating configuration...", "configuration validated", "storing configuration...",
                  "configuration stored"}));
    // The file's own member stays first, and the request's members are merged into proxy after
    // host.
    EXPECT_EQ(orvi::auxiliary::ptree_to_json(stored_tree(), false),
              "{\"stunnel\":{\"port\":\"9999\"},\"proxy\":{\"host\":\"new\",\"authentication\":{\"password\":\"pw\"}}}\n");
    // No logged text may contain even the two letters pw, though the file now holds them as the
    // password.
    EXPECT_FALSE(log.contains_text("pw"));
    // What was stored is what the next start loads.
    EXPECT_TRUE(config().load());
    EXPECT_EQ(config().get(configuration::stunnel_port), "9999");
    EXPECT_EQ(config().get(configuration::proxy_authentication_password), "pw");
}

TEST_F(file, refused_change_request_changes_nothing)
{
    struct refused {
        std::string text;
        std::vector<std::string> messages;
    };
    // Each request fails parsing or validation, or changes nothing, and reload answers false.
    // Malformed text is logged only by its size: {"proxy":{"host": is 17 bytes, hence '<17
    // bytes>', so no secret or forged log line in it reaches the log.
    const std::vector<refused> cases = {
        {R"({"proxy":{"host":"x"},"proxy.hostname":"y"})",
         {"reloading configuration...", "validating configuration...", "unrecognized setting 'proxy.hostname'",
          "configuration validated with errors (1 unrecognized setting)"}},
        {"{}",
         {"reloading configuration...", "validating configuration...", "unrecognized setting ''",
          "configuration validated with errors (1 unrecognized setting)"}},
        {"{\"proxy\":{\"host\":\"x\",\"authentication\":{\"password\":\"p\\r\\nw\"}}}",
         {"reloading configuration...", "validating configuration...",
          "refused value of setting 'proxy.authentication.password': contains a control character",
          "configuration validated with errors (1 refused value)"}},
        {R"({"proxy":{"host":)",
         {"reloading configuration...", "invalid configuration '<17 bytes>': contains malformed JSON"}},
        {R"({"proxy":{"authentication":{"password":"hunter2"})",
         {"reloading configuration...", "invalid configuration '<49 bytes>': contains malformed JSON"}},
        {R"({"proxy":{"authentication":{"PassWord":"hunter2"})",
         {"reloading configuration...", "invalid configuration '<49 bytes>': contains malformed JSON"}},
        // The key spelled with an escape is the password all the same.
        {R"({"proxy":{"authentication":{"pass\u0077ord":"hunter2"})",
         {"reloading configuration...", "invalid configuration '<54 bytes>': contains malformed JSON"}},
        {"{\"proxy\":{\"host\":\"hunter2\r\n[2026-01-01] [0x1] [fatal     ] [daemon] forged\"",
         {"reloading configuration...", "invalid configuration '<75 bytes>': contains malformed JSON"}},
        // A key that is no setting is shown with its control characters escaped.
        {R"({"proxy\r\n[fatal] forged":"x","a\u0000b":"y"})",
         {"reloading configuration...", "validating configuration...",
          "unrecognized setting 'proxy\\r\\n[fatal] forged'", "unrecognized setting 'a\\x00b'",
          "configuration validated with errors (2 unrecognized settings)"}},
        // The file is read to know that it holds the settings in use.
        {R"({"proxy":{"host":"same"}})",
         {"reloading configuration...", "validating configuration...", "configuration validated",
          "'proxy host' not changed to 'same' (already up-to-date)", "configuration reloaded (already up-to-date)",
          "reading configuration file 'P'...", "validating configuration...", "configuration validated"}},
    };
    // The file already holds host 'same', which the last case asks for, so that case finds nothing
    // to change.
    write(R"({"proxy":{"host":"same"}})");
    config();
    const auto before = config().document();
    auto emitted = count_signals();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        orvi::test::log_capture log;
        EXPECT_FALSE(config().reload(c.text));
        // A copy, so replacing 'P' leaves the case table as it is.
        auto messages = c.messages;
        for (auto& m : messages) {
            if (const auto at = m.find("'P'"); at != std::string::npos) {
                // Only the P is replaced here, one character at at + 1, so the quotes around the
                // path stay.
                m.replace(at + 1, 1, path_text());
            }
        }
        EXPECT_EQ(configuration_messages(log), messages);
        // hunter2 is the secret in several requests; whatever the key's spelling or a forged line
        // around it, it must not reach the log.
        EXPECT_FALSE(log.contains_text("hunter2"));
        EXPECT_EQ(config().document(), before);
        // The file keeps its compact original text: no refused request wrote it.
        EXPECT_EQ(stored(), R"({"proxy":{"host":"same"}})");
    }
    // Counted across every case: not one emission.
    EXPECT_EQ(emitted, std::vector<int>(configuration::setting_count, 0));
}

TEST_F(file, flat_member_with_dots_is_stored_nested)
{
    config();
    orvi::test::log_capture log;
    // A top-level member named with dots counts as the nested setting.
    EXPECT_TRUE(config().reload(std::string(R"({"proxy.host":"flat.example"})")));
    EXPECT_TRUE(log.contains(severity_level::info, "[configuration] configuration reloaded (1 change)"));
    EXPECT_EQ(config().get(configuration::proxy_host), "flat.example");
    EXPECT_EQ(stored_tree().get<std::string>("proxy.host"), "flat.example");
    // Cleared in memory first, so load must bring the value back from the file, where it was
    // stored under proxy then host.
    config().set(configuration::proxy_host, "");
    EXPECT_TRUE(config().load());
    EXPECT_EQ(config().get(configuration::proxy_host), "flat.example");
}

TEST_F(file, reload_from_a_file_path)
{
    config();
    const auto request = program_data_.path() / "request.json";
    orvi::test::write_file(request, R"({"connection":{"type":"stunnel"}})");
    // The request may come as a path to a file, which is read and merged like a text request.
    EXPECT_TRUE(config().reload(request));
    EXPECT_EQ(config().get(configuration::connection_type), "stunnel");
    EXPECT_EQ(stored_tree().get<std::string>("connection.type"), "stunnel");

    orvi::test::log_capture log;
    // A request file that does not exist fails right after the reloading line, with nothing
    // validated or stored.
    EXPECT_FALSE(config().reload(program_data_.path() / "missing.json"));
    EXPECT_EQ(configuration_messages(log),
              (std::vector<std::string>{"reloading configuration...",
                                        "configuration file '" + (program_data_.path() / "missing.json").string()
                                            + "' does not exist"}));
}

TEST_F(file, load_default_reemits_every_setting_and_deletes_the_file)
{
    write(R"({"proxy":{"host":"h"}})");
    config();
    auto emitted = count_signals();
    orvi::test::log_capture log;
    config().load_default();
    EXPECT_EQ(configuration_messages(log), with_defaults({}));
    // Each setting emits once, including those whose value was already the default.
    EXPECT_EQ(emitted, std::vector<int>(configuration::setting_count, 1));
    // The reset deletes the file instead of writing the defaults into it.
    EXPECT_FALSE(fs::exists(path()));
    for (int i = 0; i < configuration::setting_count; ++i) {
        EXPECT_TRUE(config().is_default(i)) << i;
    }
    // Without a file the reset is no error.
    config().load_default();
    EXPECT_EQ(emitted, std::vector<int>(configuration::setting_count, 2));
}

// A change that cannot be stored is not made: the settings stay what the file holds.
TEST_F(file, store_failures_name_the_file_and_change_nothing)
{
    write(R"({"proxy":{"port":"8080"}})");
    config();
    auto emitted = count_signals();
    // With a file size limit of 0, growing the file raises SIGXFSZ, which by default ends the
    // process; with the signal ignored, the write fails with EFBIG, shown as "File too large".
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit none = previous;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
    orvi::test::log_capture log;
    // Storing the very document in use fails too, so the failure comes from writing and not from
    // the content.
    const bool stored = config().store(config().document());
    std::string refusal;
    std::string not_stored;
    // refusal stays empty since the request itself is valid; only not_stored gets the reason.
    const bool changed = config().reload(std::string(R"({"proxy":{"port":"1"}})"), &refusal, &not_stored);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(changed);
    // The reason names the file and then gives the system's error text, which starts with the path
    // again.
    const auto reason = "configuration could not be stored in file '" + path_text() + "': " + path_text()
                        + ": File too large";
    EXPECT_EQ(not_stored, reason);
    EXPECT_EQ(refusal, "");
    EXPECT_TRUE(log.contains(severity_level::error, "[configuration] " + reason));
    // The reload logs the reason twice: once as the storing error and once as why nothing changed.
    EXPECT_TRUE(log.contains(severity_level::error, "[configuration] configuration not changed: " + reason));
    // The port stays at the file's 8080, and no setting emits.
    EXPECT_EQ(config().get(configuration::proxy_port), "8080");
    EXPECT_EQ(emitted, std::vector<int>(configuration::setting_count, 0));
    EXPECT_EQ(stored_tree().get<std::string>("proxy.port"), "8080");
    EXPECT_TRUE(strays().empty());

    // The next change that is stored holds the file's values, not the lost one.
    EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"host":"h"}})")));
    // The port is the file's 8080, not the lost 1, with host h merged after it.
    EXPECT_EQ(orvi::auxiliary::ptree_to_json(stored_tree(), false), "{\"proxy\":{\"port\":\"8080\",\"host\":\"h\"}}\n");
}

// The file took the change, or was removed, but its folder could not be
// flushed: answered as a failure (it may not survive a power cut), and the
// settings in use are what the file holds.
TEST_F(file, a_folder_not_flushed_is_a_failure_and_the_settings_follow_the_file)
{
    write(R"({"proxy":{"port":"8080"}})");
    config();
    // Sets the flag for one block only; the destructor clears it when the block is left, also by
    // an exception, so later steps flush normally.
    struct flushing_fails {
        flushing_fails() { folder_flush_fails = true; }
        ~flushing_fails() { folder_flush_fails = false; }
    };
    std::string not_stored;
    {
        const flushing_fails failing;
        // nullptr: only the storing reason is wanted here.
        EXPECT_FALSE(config().reload(std::string(R"({"proxy":{"host":"h"}})"), nullptr, &not_stored));
    }
    // EIO from the fsync above is shown as "Input/output error".
    EXPECT_EQ(not_stored, "configuration could not be stored in file '" + path_text() + "': " + path_text()
                              + ": Input/output error");
    // The replacement took effect, so the file has host h, and the settings in use follow it
    // although the call answered false.
    EXPECT_EQ(orvi::auxiliary::ptree_to_json(stored_tree(), false), "{\"proxy\":{\"port\":\"8080\",\"host\":\"h\"}}\n");
    EXPECT_EQ(config().get(configuration::proxy_host), "h");
    EXPECT_EQ(config().get(configuration::proxy_port), "8080");
    EXPECT_TRUE(strays().empty());

    std::string not_reset;
    {
        const flushing_fails failing;
        // The reset fails the same way yet still deletes the file, and the settings become the
        // defaults.
        EXPECT_FALSE(config().load_default(&not_reset));
    }
    EXPECT_NE(not_reset, "");
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(config().get(configuration::proxy_host), config().default_at(configuration::proxy_host));
    EXPECT_EQ(config().get(configuration::proxy_port), config().default_at(configuration::proxy_port));
}

TEST_F(file, store_replaces_the_file_whole_and_privately)
{
    write("{\"proxy\":{\"host\":\"old\"}}");
    config();
    // A write cut short keeps the old file and leaves no partial one.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit small = previous;
    // A 16-byte limit lets the write begin but stops it before the new text ends.
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    orvi::test::log_capture log;
    const bool stored_while_limited = config().reload(std::string(R"({"proxy":{"host":"a-much-longer-new-value"}})"));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_FALSE(stored_while_limited);
    // The host stays old: a change that could not be stored is not applied.
    EXPECT_EQ(config().get(configuration::proxy_host), "old");
    // Only the start of the reason is checked; the system's text after the path is left open.
    EXPECT_TRUE(log.contains_text("[configuration] configuration could not be stored in file '" + path_text() + "': "
                                  + path_text() + ": "));
    EXPECT_EQ(stored(), "{\"proxy\":{\"host\":\"old\"}}");
    // No temporary file from the cut-short write is left beside the file.
    EXPECT_TRUE(strays().empty());

    EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"host":"new"}})")));
    EXPECT_EQ(stored_tree().get<std::string>("proxy.host"), "new");
    EXPECT_TRUE(strays().empty());
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Run by destruction_is_logged_at_exit in a process of its own.
TEST(file_child, construct_and_exit)
{
    // Skipped without the variable, so a normal run of all tests passes over it.
    if (std::getenv("ORVI_CONFIGURATION_CHILD") == nullptr) {
        GTEST_SKIP() << "runs only as the child of destruction_is_logged_at_exit";
    }
    // Constructs the singleton and returns, so it is destroyed when the process exits.
    configuration::instance();
}

TEST_F(file, destruction_is_logged_at_exit)
{
    const auto output = program_data_.path() / "child.txt";
    // Runs this same test program, found through /proc/self/exe, filtered to the child test, with
    // both of its outputs sent to a file.
    const auto command = "ORVI_CONFIGURATION_CHILD=1 '" + fs::read_symlink("/proc/self/exe").string()
                         + "' --gtest_filter=file_child.construct_and_exit >'" + output.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Without a sink the library's fallback output gets every severity.
    const auto text = orvi::test::read_file(output);
    // The destructor's trace line in the output shows the singleton was destroyed at exit.
    EXPECT_NE(text.find("[trace]   [configuration] ~configuration\n"), std::string::npos) << text;
}

namespace {

// What may lie at the place of configuration.json other than a file of ours.
struct planted {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> plant;
};

const std::vector<planted>& planted_files()
{
    // Each plant puts at the file's place something the store must not take as its own: a FIFO, a
    // symlink to a valid file elsewhere, a valid file owned by uid 65534, or a valid file writable
    // by all.
    static const std::vector<planted> cases = {
        {"FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }},
        {"link to a valid file",
         [](const fs::path& file, const fs::path& elsewhere) {
             orvi::test::write_file(elsewhere, R"({"proxy":{"host":"planted"}})");
             fs::create_symlink(elsewhere, file);
         }},
        {"another user's file",
         [](const fs::path& file, const fs::path&) {
             orvi::test::write_file(file, R"({"proxy":{"host":"planted"}})");
             // Changing a file's owner needs the privilege to do so; without it the assertion
             // fails the case.
             ASSERT_EQ(::chown(file.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         }},
        {"file others may change",
         [](const fs::path& file, const fs::path&) {
             orvi::test::write_file(file, R"({"proxy":{"host":"planted"}})");
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         }},
    };
    return cases;
}

} // namespace

TEST_F(file, construction_sets_aside_anything_but_a_file_of_ours)
{
    const auto elsewhere = program_data_.path() / "elsewhere.json";
    for (const auto& c : planted_files()) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            // The plant is made in the child, before the first call constructs the store.
            c.plant(path(), elsewhere);
            orvi::test::log_capture log;
            // A FIFO without a writer must not hold the start up.
            ::alarm(10);
            // If opening the FIFO blocks, SIGALRM ends the child after 10 s, and EXPECT_EXIT
            // counts that as a failure.
            config();
            ::alarm(0);
            const auto messages = configuration_messages(log);
            const auto aside = strays();
            const std::string line = "configuration file '" + path_text()
                                     + "' is not a regular file of the service's own: set aside as '";
            // Four lines are expected: the read line, the set-aside line naming the new entry, and
            // the two default lines; exactly one entry, named with the configuration.json.refused-
            // prefix, must lie beside the place, and the place must be empty, not even holding a
            // dangling link.
            const bool ok = messages.size() == 4 && messages[0] == "reading configuration file '" + path_text() + "'..."
                            && aside.size() == 1 && messages[1] == line + aside.front() + "'"
                            && log.contains(severity_level::warning, "[configuration] " + messages[1])
                            && aside.front().rfind("configuration.json.refused-", 0) == 0
                            && config().get(configuration::proxy_host).empty()
                            && !fs::exists(fs::symlink_status(path()))
                            // What a link points to is not touched.
                            && (!fs::exists(elsewhere) || orvi::test::read_file(elsewhere).find("planted") != std::string::npos);
            if (!ok) {
                for (const auto& m : messages) {
                    fprintf(stderr, "%s\n", m.c_str());
                }
            }
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
        // The parent removes what each child left, so the next case starts from an empty folder.
        fs::remove(elsewhere);
        for (const auto& name : strays()) {
            fs::remove(program_data_.data_directory() / name);
        }
    }
}

TEST_F(file, change_request_over_a_bad_file_stores_the_request_alone)
{
    const auto elsewhere = program_data_.path() / "elsewhere.json";
    std::vector<planted> cases = planted_files();
    // A malformed file joins the planted cases; it is deleted rather than set aside, so either log
    // line is accepted below.
    cases.push_back({"malformed file", [](const fs::path& file, const fs::path&) {
                         orvi::test::write_file(file, R"({"proxy":{"host":"pw)");
                     }});
    // One store serves every case here; only what lies at the file's place is replaced between
    // them.
    config();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a stored file at the place; removing it lets the plant start from
        // nothing.
        fs::remove(path());
        c.plant(path(), elsewhere);
        orvi::test::log_capture log;
        ::alarm(10);
        // The case's name is stored as the port value, so each case's stored file differs from the
        // last.
        EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"port":")") + c.name + "\"}}"));
        ::alarm(0);
        EXPECT_TRUE(log.contains(severity_level::error, "[configuration] invalid configuration file '" + path_text()
                                                            + "': contains malformed JSON")
                    || log.contains_text("[configuration] configuration file '" + path_text()
                                         + "' is not a regular file of the service's own: set aside as '"));
        EXPECT_TRUE(log.contains(severity_level::info, "[configuration] configuration stored"));
        EXPECT_FALSE(fs::is_symlink(path()));
        EXPECT_EQ(orvi::auxiliary::ptree_to_json(stored_tree(), false),
                  std::string("{\"proxy\":{\"port\":\"") + c.name + "\"}}\n");
        struct stat info {};
        // lstat, not stat, so a link at the place is caught rather than followed.
        ASSERT_EQ(::lstat(path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // The new file belongs to the effective user, whoever owned the planted one.
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        if (fs::exists(elsewhere)) {
            EXPECT_NE(orvi::test::read_file(elsewhere).find("planted"), std::string::npos);
        }
        fs::remove(elsewhere);
    }
}

// A change stored after the file was spoilt behind the store's back (set
// aside for its rights, deleted as malformed, or edited) leaves the settings
// in use exactly what the file holds: what the next start loads. A change to
// the value in use is stored too when the file did not hold it.
TEST_F(file, after_a_change_the_settings_in_use_are_what_the_file_holds)
{
    struct spoilt {
        const char* name;
        std::string spoil; // the file's text then; empty: made writable by others
        std::string request;
        std::string host; // in use after the change
        std::string level;
    };
    // Where the file is set aside or malformed, the settings in use, host h and level trace, are
    // kept and stored with the request; where it was edited, the file's values win, so the host
    // becomes 'edited' and the level, absent from the file, is expected to fall back to debug.
    const std::vector<spoilt> cases = {
        {"made writable by others", "", R"({"proxy":{"port":"3128"}})", "h", "trace"},
        {"made malformed", R"({"proxy":)", R"({"proxy":{"port":"3128"}})", "h", "trace"},
        {"made malformed, the value in use asked for", R"({"proxy":)", R"({"proxy":{"host":"h"}})", "h", "trace"},
        {"edited since the start", R"({"proxy":{"host":"edited"}})", R"({"proxy":{"port":"3128"}})", "edited",
         "debug"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            // Each child starts from a file with host h and level trace, loaded by its newly
            // constructed store.
            write(R"({"log":{"severity_level":"trace"},"proxy":{"host":"h"}})");
            config();
            if (c.spoil.empty()) {
                ::chmod(path().c_str(), 0666);
            } else {
                write(c.spoil);
            }
            std::vector<std::string> problems;
            // False is a problem: the change must be stored in every case.
            if (!config().reload(c.request)) {
                problems.push_back("not stored");
            }
            // A snapshot of the settings in use, taken before the file is loaded again.
            const auto in_use = config().document();
            if (config().get(configuration::log_severity_level) != c.level
                || config().get(configuration::proxy_host) != c.host) {
                problems.push_back("in use: " + orvi::auxiliary::ptree_to_json(in_use, false));
            }
            // As the next start does.
            config().load();
            // What was in use must equal what loading the stored file gives.
            if (config().document() != in_use) {
                problems.push_back("loaded again: " + orvi::auxiliary::ptree_to_json(config().document(), false));
            }
            for (const auto& p : problems) {
                fprintf(stderr, "%s\n", p.c_str());
            }
            std::exit(problems.empty() ? 0 : 1);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
        for (const auto& name : strays()) {
            fs::remove(program_data_.data_directory() / name);
        }
    }
}

TEST_F(file, construction_makes_the_data_folder_whatever_the_umask)
{
    // Removes the ORVI folder with everything under it, so the store must create both levels
    // itself.
    fs::remove_all(program_data_.path() / "ORVI");
    auto run = [&] {
        ::umask(0);
        config();
        bool ok = true;
        for (const auto& folder : {program_data_.path() / "ORVI", program_data_.data_directory()}) {
            struct stat info {};
            // Each must be a real folder, not a link, with mode exactly 0700 and the effective
            // user as owner, though umask 0 masks nothing.
            ok = ok && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 07777) == 0700
                 && info.st_uid == ::geteuid();
        }
        // The file stored there is private all the same.
        ok = ok && config().reload(std::string(R"({"proxy":{"host":"h"}})"));
        struct stat info {};
        // The umask is still 0 here, yet the stored file must come out 0600.
        ok = ok && ::stat(path().c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(file, construction_tightens_a_data_folder_others_may_change)
{
    ASSERT_EQ(::chmod(program_data_.data_directory().c_str(), 0777), 0);
    // The data folder is opened to all and its parent given to uid 65534; the start must take both
    // back and tighten them to 0700.
    ASSERT_EQ(::chown((program_data_.path() / "ORVI").c_str(), 65534, static_cast<gid_t>(-1)), 0);
    auto run = [&] {
        orvi::test::log_capture log;
        config();
        bool ok = true;
        // Each folder must also have its own warning line naming it.
        for (const auto& folder : {program_data_.path() / "ORVI", program_data_.data_directory()}) {
            struct stat info {};
            ok = ok && ::lstat(folder.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700
                 && info.st_uid == ::geteuid()
                 && log.contains(severity_level::warning, "[configuration] folder '" + folder.string()
                                                              + "' could be changed by others; its rights were tightened");
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(file, slots_run_with_the_store_unlocked)
{
    config();
    // Each slot waits for another thread that stores the configuration; a
    // thread that had to wait for the store's lock gets it once the emission
    // is over, and every one is joined before the test ends.
    int finished = 0;
    int timed_out = 0;
    std::vector<std::thread> storing;
    // A slot run while the store's lock is held would see its wait time out and count it in
    // timed_out.
    const auto store_elsewhere = [&](const std::string&) {
        auto done = std::make_shared<std::promise<void>>();
        auto stored_elsewhere = done->get_future();
        // The thread holds its own reference to the promise, so set_value stays valid even after a
        // timed-out wait has returned.
        storing.emplace_back([this, done] {
            config().store(config().document());
            done->set_value();
        });
        ++(stored_elsewhere.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? finished : timed_out);
    };
    // scoped_connection disconnects the slot when the test ends, so host changes in later tests
    // start no threads.
    const boost::signals2::scoped_connection slot = config().connect<configuration::proxy_host>(store_elsewhere);
    EXPECT_TRUE(config().reload(std::string(R"({"proxy":{"host":"h"}})")));
    config().load_default();
    for (auto& thread : storing) {
        thread.join();
    }
    // One emission from the reload, which sets the host, and one from load_default, which resets
    // it.
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(timed_out, 0);
}

TEST_F(file, a_throwing_slot_stops_neither_a_reset_nor_a_change)
{
    write(R"({"proxy":{"host":"h","port":"1"}})");
    config();
    auto emitted = count_signals();
    // The throwing slot is connected to stunnel.host only; the other settings must still be
    // emitted and the reset finished.
    config().connect<configuration::stunnel_host>(
        [](const std::string&) -> void { throw std::runtime_error("slot\nfailed"); });
    orvi::test::log_capture log;
    config().load_default();
    EXPECT_EQ(emitted, std::vector<int>(configuration::setting_count, 1));
    for (int i = 0; i < configuration::setting_count; ++i) {
        EXPECT_TRUE(config().is_default(i)) << i;
    }
    EXPECT_FALSE(fs::exists(path()));
    // The newline in the exception's text is logged escaped, as a backslash and n.
    EXPECT_TRUE(log.contains(severity_level::error,
                             "[configuration] a slot of setting 'stunnel.host' failed: slot\\nfailed"));

    // The change is stored and applied with the throwing slot still connected.
    EXPECT_TRUE(config().reload(std::string(R"({"stunnel":{"host":"10.0.0.1"},"proxy":{"port":"2"}})")));
    EXPECT_EQ(config().get(configuration::stunnel_host), "10.0.0.1");
    EXPECT_EQ(config().get(configuration::proxy_port), "2");
    EXPECT_EQ(orvi::auxiliary::ptree_to_json(stored_tree(), false),
              "{\"stunnel\":{\"host\":\"10.0.0.1\"},\"proxy\":{\"port\":\"2\"}}\n");
    // Two each: one from the reset and one from the change, despite the throw.
    EXPECT_EQ(emitted[configuration::stunnel_host], 2);
    EXPECT_EQ(emitted[configuration::proxy_port], 2);
}

namespace {

// What a start leaves at the place of configuration.json.
enum class fate { kept, deleted, set_aside, replaced };

using problem_list = std::vector<std::string>;

struct start_case {
    const char* name;
    // Makes the file (and what is beside it) in the data folder.
    std::function<void(const fs::path& file)> plant;
    std::string proxy_host; // after the start
    fate file;
    std::string line; // logged by the start; 'P' stands for the file's path
    // When set, the child hides /proc behind an empty tmpfs before the start; only the unreadable
    // case uses it.
    bool hide_proc = false;
    std::size_t planted_left = 0; // entries planted beside the file that are still there
    mode_t aside_mode = 0600; // of the file set aside
    // More to check, in the data folder.
    std::function<void(const fs::path& folder, const orvi::test::log_capture& log, problem_list& problems)> check = {};
};

const std::string planted_text = R"({"proxy":{"host":"planted"}})";
// A store that a killed run did not finish.
const char* const temporary_name = "configuration.json.1a2b-3c4d-5e6f.tmp";

// Writes the planted settings and sets the mode explicitly, whatever the umask.
void plant_valid(const fs::path& file, mode_t mode)
{
    orvi::test::write_file(file, planted_text);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

// Files set aside by an earlier start, with these times in their names.
void plant_set_aside(const fs::path& folder, const std::vector<std::string>& times)
{
    // The last character of each name's random part counts up from a, so the names differ and can
    // be told apart in checks.
    char last = 'a';
    for (const auto& time : times) {
        orvi::test::write_file(folder / ("configuration.json.refused-" + time + "Z-00000000000" + last++), "old");
    }
}

// Uses symlink_status, so a dangling link counts as there and no link is followed.
void expect_entries(const fs::path& folder, const std::vector<std::string>& there, const std::vector<std::string>& gone,
                    problem_list& problems)
{
    for (const auto& name : there) {
        if (!fs::exists(fs::symlink_status(folder / name))) {
            problems.push_back(name + " is gone");
        }
    }
    for (const auto& name : gone) {
        if (fs::exists(fs::symlink_status(folder / name))) {
            problems.push_back(name + " is still there");
        }
    }
}

} // namespace

// Each case starts a fresh store on what a previous run, an administrator or
// another user left: only a file read and found wrong is deleted; a file not
// trusted is kept aside under a new name, one not read is left where it is.
TEST_F(file, start_keeps_sets_aside_or_deletes_what_it_finds)
{
    // The same start for every set-aside line; the name of the entry set aside is appended when
    // checked.
    const std::string untrusted = "configuration file 'P' is not a regular file of the service's own: set aside as '";
    // A file not of the service's own, by mode, by owner or by being a hard link, is set aside;
    // one that cannot be read or is over 1048576 bytes is kept; one that is malformed or names an
    // unknown setting is deleted; a leftover temporary file replaces the file only when it is
    // whole, of the service's own and newer.
    const std::vector<start_case> cases = {
        {"mode 0664", [](const fs::path& f) { plant_valid(f, 0664); }, "", fate::set_aside, untrusted},
        {"another owner",
         [](const fs::path& f) {
             plant_valid(f, 0600);
             ASSERT_EQ(::chown(f.c_str(), 65534, static_cast<gid_t>(-1)), 0);
         },
         "", fate::set_aside, untrusted},
        {"set aside beside three set aside before",
         [](const fs::path& f) {
             plant_set_aside(f.parent_path(), {"20260101T000000", "20260102T000000", "20260103T000000"});
             plant_valid(f, 0666);
         },
         "", fate::set_aside, untrusted, false, 2, 0600,
         [](const fs::path& folder, const orvi::test::log_capture&, problem_list& problems) {
             // With three set aside before and one more now, the planted entry with the earliest
             // time is removed, leaving two planted ones and the new one: three in all.
             expect_entries(folder, {}, {"configuration.json.refused-20260101T000000Z-00000000000a"}, problems);
         }},
        // A clock set back: the one set aside now is kept all the same.
        {"set aside beside three whose names sort after today's",
         [](const fs::path& f) {
             plant_set_aside(f.parent_path(), {"29990101T000000", "29990102T000000", "29990103T000000"});
             plant_valid(f, 0666);
         },
         "", fate::set_aside, untrusted, false, 2, 0600,
         [](const fs::path& folder, const orvi::test::log_capture& log, problem_list& problems) {
             const std::string removed = "configuration.json.refused-29990101T000000Z-00000000000a";
             expect_entries(folder, {"configuration.json.refused-29990102T000000Z-00000000000b"}, {removed}, problems);
             // The removal is logged together with the bound of 3.
             if (!log.contains_text("[configuration] '" + removed + "' removed: no more than 3 files set aside are kept")) {
                 problems.push_back("no line for the removal");
             }
         }},
        // Only files of the service's own count toward the bound, and nothing is
        // removed recursively: a folder, a link and a file with another name of
        // that name stay, whatever their times.
        {"set aside beside a folder, a link and a hard link of that name",
         [](const fs::path& f) {
             const auto folder = f.parent_path();
             orvi::test::write_file(folder / "configuration.json.refused-19990101T000000Z-00000000000f" / "inside", "x");
             orvi::test::write_file(folder.parent_path() / "outside", "theirs");
             fs::create_symlink(folder.parent_path() / "outside",
                                folder / "configuration.json.refused-19990102T000000Z-00000000000f");
             fs::create_hard_link(folder.parent_path() / "outside",
                                  folder / "configuration.json.refused-19990103T000000Z-00000000000f");
             plant_set_aside(folder, {"20260101T000000", "20260102T000000", "20260103T000000"});
             plant_valid(f, 0666);
         },
         "", fate::set_aside, untrusted, false, 5, 0600,
         [](const fs::path& folder, const orvi::test::log_capture&, problem_list& problems) {
             // Five entries stay beside the file: the folder, the link, the hard link and two of
             // the three set aside before.
             expect_entries(folder,
                            {"configuration.json.refused-19990101T000000Z-00000000000f/inside",
                             "configuration.json.refused-19990102T000000Z-00000000000f",
                             "configuration.json.refused-19990103T000000Z-00000000000f"},
                            {"configuration.json.refused-20260101T000000Z-00000000000a"}, problems);
             if (orvi::test::read_file(folder.parent_path() / "outside") != "theirs") {
                 problems.push_back("the file outside changed");
             }
         }},
        // Not the service's own: set aside by its name, and the file it shares
        // keeps its rights.
        {"a hard link to a file outside",
         [](const fs::path& f) {
             // outside.json lies two levels above the data folder, so the entry set aside shares
             // its inode with a file the store must not alter, and keeps that file's 0644.
             const auto outside = f.parent_path().parent_path().parent_path() / "outside.json";
             plant_valid(outside, 0644);
             fs::create_hard_link(outside, f);
         },
         "", fate::set_aside, untrusted, false, 0, 0644,
         [](const fs::path& folder, const orvi::test::log_capture&, problem_list& problems) {
             struct stat info {};
             const auto outside = folder.parent_path().parent_path() / "outside.json";
             if (::lstat(outside.c_str(), &info) != 0 || (info.st_mode & 07777) != 0644
                 || orvi::test::read_file(outside) != planted_text) {
                 problems.push_back("the file outside changed");
             }
         }},
        {"unreadable", [](const fs::path& f) { plant_valid(f, 0600); }, "", fate::kept,
         "configuration file 'P' could not be read: ", true},
        {"malformed", [](const fs::path& f) { orvi::test::write_file(f, R"({"proxy":{"host":"pl)"); }, "",
         fate::deleted, "invalid configuration file 'P': contains malformed JSON"},
        {"unknown setting",
         [](const fs::path& f) { orvi::test::write_file(f, R"({"proxy":{"host":"planted","hostname":"x"}})"); }, "",
         fate::deleted, "unrecognized setting 'proxy.hostname'"},
        {"oversized",
         [](const fs::path& f) {
             // The 1048576 x's alone reach the limit; the JSON around them puts the file over it.
             orvi::test::write_file(f, R"({"proxy":{"host":")" + std::string(1024 * 1024, 'x') + "\"}}");
         },
         "", fate::kept, "configuration file 'P' is larger than 1048576 bytes; it is kept as it is"},
        {"leftover temporary file",
         [](const fs::path& f) {
             plant_valid(f, 0600);
             // A cut-off temporary file is removed and the valid file loads, so the host is
             // 'planted'.
             orvi::test::write_file(f.parent_path() / temporary_name, "{\"proxy\":");
         },
         "planted", fate::kept,
         "temporary file 'configuration.json.1a2b-3c4d-5e6f.tmp' of an unfinished store removed"},
        // The last change answered as stored may be only in the temporary file.
        {"a whole temporary file newer than the file",
         [](const fs::path& f) {
             orvi::test::write_file(f, R"({"proxy":{"host":"older"}})");
             // Backdated 60 s so that the whole temporary file is the newer one and takes the
             // file's place.
             fs::last_write_time(f, std::time(nullptr) - 60);
             plant_valid(f.parent_path() / temporary_name, 0600);
         },
         "planted", fate::replaced,
         "temporary file 'configuration.json.1a2b-3c4d-5e6f.tmp' of an unfinished store holds the whole change, "
         "newer than 'configuration.json': put in its place"},
        {"a whole temporary file and no file",
         [](const fs::path& f) { plant_valid(f.parent_path() / temporary_name, 0600); }, "planted", fate::replaced,
         "temporary file 'configuration.json.1a2b-3c4d-5e6f.tmp' of an unfinished store holds the whole change, "
         "newer than 'configuration.json': put in its place"},
        {"a whole temporary file older than the file",
         [](const fs::path& f) {
             plant_valid(f, 0600);
             const auto temporary = f.parent_path() / temporary_name;
             orvi::test::write_file(temporary, R"({"proxy":{"host":"older"}})");
             // Here the temporary file is the older one, so it is only removed.
             fs::last_write_time(temporary, std::time(nullptr) - 60);
         },
         "planted", fate::kept,
         "temporary file 'configuration.json.1a2b-3c4d-5e6f.tmp' of an unfinished store removed"},
        {"a temporary file that others may change",
         [](const fs::path& f) {
             orvi::test::write_file(f, R"({"proxy":{"host":"older"}})");
             fs::last_write_time(f, std::time(nullptr) - 60);
             // Mode 0666 makes the temporary file untrusted: it stays, as planted_left 1 says, and
             // the older file is loaded.
             plant_valid(f.parent_path() / temporary_name, 0666);
         },
         "older", fate::kept, "'configuration.json.1a2b-3c4d-5e6f.tmp' is not a file of the service's own: left as it is",
         false, 1},
        {"a link with a temporary file's name",
         [](const fs::path& f) {
             plant_valid(f, 0600);
             // A symlink with a temporary file's name is neither followed nor removed.
             fs::create_symlink(f, f.parent_path() / temporary_name);
         },
         "planted", fate::kept,
         "'configuration.json.1a2b-3c4d-5e6f.tmp' is not a file of the service's own: left as it is", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&] {
            c.plant(path());
            // The file's text before the start, to show a kept or set-aside file unchanged.
            const auto before = orvi::test::read_file(path());
            // A private mount namespace, with propagation turned off for all mounts, lets the
            // tmpfs hide /proc from this child only; exit code 2 marks a setup failure, which the
            // parent counts as failing.
            if (c.hide_proc && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                                || ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0)) {
                std::exit(2);
            }
            orvi::test::log_capture log;
            config();
            std::string line = c.line;
            // 'P' becomes the path with its quotes kept, as in the expected lines above.
            if (const auto at = line.find("'P'"); at != std::string::npos) {
                line.replace(at + 1, 1, path_text());
            }
            std::vector<std::string> aside;
            for (const auto& name : strays()) {
                // Names with the time T000000Z are the ones planted; the rest were set aside by
                // this start.
                if (name.rfind("configuration.json.refused-", 0) == 0 && name.find("T000000Z") == std::string::npos) {
                    aside.push_back(name);
                }
            }
            std::vector<std::string> problems;
            const auto expect = [&problems](bool ok, const std::string& what) {
                if (!ok) {
                    problems.push_back(what);
                }
            };
            expect(config().get(configuration::proxy_host) == c.proxy_host, "settings");
            expect(log.contains_text("[configuration] " + line), "line: " + line);
            // Everything beside the file must either be set aside by this start or be an expected
            // planted leftover.
            expect(strays().size() == aside.size() + c.planted_left, "nothing else left beside the file");
            if (c.check) {
                c.check(program_data_.data_directory(), log, problems);
            }
            switch (c.file) {
            case fate::kept:
                expect(orvi::test::read_file(path()) == before, "file kept as it was");
                expect(aside.empty(), "nothing set aside");
                break;
            case fate::replaced:
                expect(orvi::test::read_file(path()) == planted_text, "file replaced by the temporary one");
                expect(aside.empty(), "nothing set aside");
                break;
            case fate::deleted:
                // symlink_status, so even a dangling link left at the place counts as there.
                expect(!fs::exists(fs::symlink_status(path())), "file deleted");
                expect(aside.empty(), "nothing set aside");
                break;
            case fate::set_aside: {
                expect(!fs::exists(fs::symlink_status(path())), "file moved");
                expect(aside.size() == 1, "one file set aside");
                if (aside.size() != 1) {
                    break;
                }
                const auto moved = program_data_.data_directory() / aside.front();
                expect(orvi::test::read_file(moved) == before, "set aside whole");
                // The name carries the time to the second in UTC, marked by Z, then 12 hexadecimal
                // digits.
                expect(std::regex_match(aside.front(),
                                        std::regex(R"(configuration\.json\.refused-\d{8}T\d{6}Z-[0-9a-f]{12})")),
                       "name with the time and a random part: " + aside.front());
                struct stat info {};
                // Read with lstat on the moved entry; a hard link keeps the shared file's 0644.
                expect(::lstat(moved.c_str(), &info) == 0 && (info.st_mode & 0777) == c.aside_mode, "mode");
                expect(log.contains_text(line + aside.front() + "'"), "the line names it");
                break;
            }
            }
            for (const auto& p : problems) {
                fprintf(stderr, "%s\n", p.c_str());
            }
            if (!problems.empty()) {
                for (const auto& m : configuration_messages(log)) {
                    fprintf(stderr, "  %s\n", m.c_str());
                }
            }
            const int code = problems.empty() ? 0 : 1;
            // _exit skips the handlers that run at exit, so output is flushed by hand first.
            if (c.hide_proc) {
                // The leak check at exit reads /proc, hidden here.
                std::fflush(nullptr);
                ::_exit(code);
            }
            std::exit(code);
        };
        EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
        // Removed recursively, since one case plants a folder of files.
        for (const auto& name : strays()) {
            fs::remove_all(program_data_.data_directory() / name);
        }
        fs::remove(path());
        // Files that cases planted outside the data folder, removed for the next case.
        fs::remove(program_data_.path() / "ORVI" / "outside");
        fs::remove(program_data_.path() / "outside.json");
    }
}
