#include "vpn_client/configuration/configuration.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "shared/auxiliary/ptree_text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/program_data.hpp"

namespace {

using velmo::configuration::configuration;
using boost::log::trivial::severity_level;

class store : public orvi::test::program_data_test {
protected:
    configuration& config() { return configuration::instance(); }

    // Counts the emissions of every signal and keeps the last value.
    void count_signals()
    {
        emitted_.assign(configuration::setting_count, 0);
        values_.assign(configuration::setting_count, "");
        connect_counter(std::make_index_sequence<configuration::setting_count>());
    }

    template <std::size_t... N>
    void connect_counter(std::index_sequence<N...>)
    {
        (config().template connect<N>([this](std::string value) {
            ++emitted_[N];
            values_[N] = std::move(value);
        }),
         ...);
    }

    std::vector<int> emitted_;
    std::vector<std::string> values_;
};

struct setting_row {
    int index;
    std::string key;
    std::string default_value;
    bool secret;
    std::string display_name;
};

const std::vector<setting_row> settings = {
    {0, "log.severity_level", "debug", false, "log severity level"},
    {1, "rest.ssl.configuration", "openssl.cnf", false, "rest ssl.configuration"},
    {2, "rest.ssl.certificate", "ssl_cert.pem", false, "rest ssl.certificate"},
    {3, "rest.ssl.private_key", "ssl_key.pem", false, "rest ssl.private key"},
    {4, "connection.type", "tcp", false, "connection type"},
    {5, "stunnel.host", "127.0.0.1", false, "stunnel host"},
    {6, "stunnel.port", "9255", false, "stunnel port"},
    {7, "openvpn.dev-node", "", false, "openvpn dev-node"},
    {8, "proxy.enabled", "false", false, "proxy enabled"},
    {9, "proxy.type", "http", false, "proxy type"},
    {10, "proxy.authentication.method", "none", false, "proxy authentication.method"},
    {11, "proxy.authentication.username", "", false, "proxy authentication.username"},
    {12, "proxy.authentication.password", "", true, "proxy authentication.password"},
    {13, "proxy.host", "", false, "proxy host"},
    {14, "proxy.port", "", false, "proxy port"},
};

} // namespace

TEST_F(store, table_holds_the_fifteen_settings_with_their_defaults)
{
    for (const auto& row : settings) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(config().key_at(row.index), row.key);
        EXPECT_EQ(config().default_at(row.index), row.default_value);
        EXPECT_EQ(config().info_at(row.index).default_value, row.default_value);
        EXPECT_EQ(config().info_at(row.index).secret, row.secret);
        EXPECT_EQ(config().display_name(row.index), row.display_name);
        EXPECT_EQ(config().index_of(row.key), row.index);
        EXPECT_EQ(config().get(row.index), row.default_value);
        EXPECT_EQ(config().get(row.key), row.default_value);
        EXPECT_TRUE(config().is_default(row.index));
    }
    EXPECT_FALSE(config().use_tun());
}

TEST_F(store, document_keeps_the_nesting_and_order_of_the_keys)
{
    EXPECT_EQ(orvi::auxiliary::ptree_to_json(config().document(), false),
              "{\"log\":{\"severity_level\":\"debug\"},"
              "\"rest\":{\"ssl\":{\"configuration\":\"openssl.cnf\",\"certificate\":\"ssl_cert.pem\","
              "\"private_key\":\"ssl_key.pem\"}},"
              "\"connection\":{\"type\":\"tcp\"},"
              "\"stunnel\":{\"host\":\"127.0.0.1\",\"port\":\"9255\"},"
              "\"openvpn\":{\"dev-node\":\"\"},"
              "\"proxy\":{\"enabled\":\"false\",\"type\":\"http\","
              "\"authentication\":{\"method\":\"none\",\"username\":\"\",\"password\":\"\"},"
              "\"host\":\"\",\"port\":\"\"}}\n");
}

TEST_F(store, bad_index_throws_out_of_range)
{
    const std::vector<std::pair<std::string, std::function<void(int)>>> calls = {
        {"get", [&](int i) { config().get(i); }},
        {"is_default", [&](int i) { config().is_default(i); }},
        {"key_at", [&](int i) { config().key_at(i); }},
        {"info_at", [&](int i) { config().info_at(i); }},
        {"default_at", [&](int i) { config().default_at(i); }},
        {"display_name", [&](int i) { config().display_name(i); }},
        {"set", [&](int i) { config().set(i, "x"); }},
    };
    for (const auto& [name, call] : calls) {
        for (int index : {-1, 15}) {
            SCOPED_TRACE(name + " " + std::to_string(index));
            try {
                call(index);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "bimap<>: invalid key");
            }
        }
    }
}

TEST_F(store, keys_match_whole_and_case_sensitive)
{
    for (const std::string key : {"LOG.SEVERITY_LEVEL", "Proxy.host", "proxy", "proxy.authentication", "rest.ssl",
                                  "proxy.host.", ".proxy.host", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(config().index_of(key));
    }
    EXPECT_FALSE(config().get("no.such.path"));
    EXPECT_FALSE(config().get("proxy.host.deeper"));
    // Any path is looked up, also one that is not a setting.
    EXPECT_EQ(config().get("proxy.authentication"), "");
}

TEST_F(store, set_logs_and_signals_only_a_change)
{
    struct change_case {
        std::string key;
        std::string value;
        bool changed;
        severity_level severity;
        std::string message;
    };
    const std::vector<change_case> cases = {
        {"log.severity_level", "debug", false, severity_level::debug,
         "[configuration] 'log severity level' not changed to 'debug' (already up-to-date)"},
        {"log.severity_level", "info", true, severity_level::info,
         "[configuration] 'log severity level' changed to 'info'"},
        {"rest.ssl.private_key", "key.pem", true, severity_level::info,
         "[configuration] 'rest ssl.private key' changed to 'key.pem'"},
        {"proxy.authentication.password", "", false, severity_level::debug,
         "[configuration] 'proxy authentication.password' not changed to '********' (already up-to-date)"},
        {"proxy.authentication.password", "s3cret", true, severity_level::info,
         "[configuration] 'proxy authentication.password' changed to '********'"},
        {"proxy.authentication.password", "s3cret", false, severity_level::debug,
         "[configuration] 'proxy authentication.password' not changed to '********' (already up-to-date)"},
    };
    config();
    count_signals();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + "=" + c.value);
        orvi::test::log_capture log;
        const auto index = *config().index_of(c.key);
        const auto before = emitted_[index];
        EXPECT_EQ(config().set(c.key, c.value), c.changed);
        EXPECT_EQ(log.records().size(), 1u);
        EXPECT_TRUE(log.contains(c.severity, c.message)) << log.messages().front();
        EXPECT_EQ(emitted_[index] - before, c.changed ? 1 : 0);
        EXPECT_EQ(config().get(index), c.value);
        EXPECT_FALSE(log.contains_text("s3cret"));
    }
    EXPECT_FALSE(config().is_default(0));
    EXPECT_TRUE(config().set(0, "debug"));
    EXPECT_TRUE(config().is_default(0));
}

TEST_F(store, apply_emits_every_time_and_set_by_index_uses_the_key)
{
    config();
    count_signals();
    EXPECT_EQ(config().apply("stunnel.port", "9255"), std::make_pair(true, 6));
    EXPECT_EQ(config().apply("stunnel.port", "9255"), std::make_pair(true, 6));
    EXPECT_EQ(emitted_[6], 2);
    EXPECT_EQ(values_[6], "9255");

    EXPECT_TRUE(config().set(configuration::proxy_host, "proxy.example"));
    EXPECT_EQ(emitted_[13], 1);
    EXPECT_EQ(values_[13], "proxy.example");
    EXPECT_EQ(config().get("proxy.host"), "proxy.example");
}

TEST_F(store, unknown_key_changes_nothing)
{
    config();
    count_signals();
    const auto before = config().document();
    orvi::test::log_capture log;
    EXPECT_FALSE(config().apply("proxy.hostname", "x").first);
    EXPECT_FALSE(config().set("proxy", "x"));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[configuration] unrecognized setting 'proxy.hostname'",
                                                        "[configuration] unrecognized setting 'proxy'"}));
    EXPECT_TRUE(log.contains(severity_level::error, "[configuration] unrecognized setting 'proxy'"));
    EXPECT_EQ(config().document(), before);
    EXPECT_EQ(emitted_, std::vector<int>(configuration::setting_count, 0));
}

TEST_F(store, value_with_a_control_character_is_refused)
{
    config();
    count_signals();
    for (const std::string& value : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                    std::string("\tx"), std::string("x\x7f"), std::string("a\xc2\x85" "b"),
                                    std::string("\xc2\x80"), std::string("x\xc2\x9f"),
                                    std::string("a\xe2\x80\xa8" "b"), std::string("\xe2\x80\xa9")}) {
        SCOPED_TRACE(::testing::PrintToString(value));
        orvi::test::log_capture log;
        EXPECT_FALSE(config().set("proxy.host", value));
        EXPECT_FALSE(config().apply("proxy.authentication.password", value).first);
        EXPECT_TRUE(log.contains(severity_level::error,
                                 "[configuration] refused value of setting 'proxy.host': contains a control character"));
        EXPECT_EQ(config().get(13), "");
        EXPECT_EQ(config().get(12), "");
    }
    EXPECT_EQ(emitted_, std::vector<int>(configuration::setting_count, 0));
    // Printable text outside ASCII passes; U+00A0 is no control, nor are the
    // neighbours of the line and paragraph separators.
    EXPECT_TRUE(config().set("proxy.host", "h\xc3\xa9te\xc2\xa0\xe2\x80\xa7\xe2\x80\xb0"));
}

// A change line never shows a line separator: the value is refused, and the
// refusal names the setting only.
TEST_F(store, line_separators_never_reach_a_change_line)
{
    config();
    orvi::test::log_capture log;
    EXPECT_FALSE(config().set("proxy.host", "a\xe2\x80\xa8" "b\xe2\x80\xa9"));
    EXPECT_TRUE(log.contains(severity_level::error,
                             "[configuration] refused value of setting 'proxy.host': contains a control character"));
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("\xe2\x80"), std::string::npos) << line;
    }
}

TEST_F(store, masked_hides_the_password_whatever_it_is)
{
    for (const std::string password : {"", "s3cret"}) {
        SCOPED_TRACE(password);
        config().set(configuration::proxy_authentication_password, password);
        const auto masked = config().masked();
        EXPECT_EQ(masked.get<std::string>("proxy.authentication.password"), "********");
        auto expected = config().document();
        expected.put("proxy.authentication.password", "********");
        EXPECT_EQ(masked, expected);
        EXPECT_EQ(orvi::auxiliary::ptree_to_json(masked, false).find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(config().get(configuration::proxy_authentication_password), "s3cret");
}

TEST_F(store, operating_system_is_detected_once_and_kept)
{
    const auto first = config().get_operating_system();
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(config().get_operating_system().to_string(), first.to_string());
}

TEST_F(store, slot_may_call_back_into_the_store)
{
    std::vector<std::string> seen;
    const auto slot = [&](const std::string& value) {
        // Reading, changing and masking from inside the emission must not block.
        seen.push_back(value + "|" + config().get(configuration::rest_ssl_certificate));
        config().set(configuration::rest_ssl_private_key, value + ".key");
        seen.push_back(config().masked().get<std::string>("rest.ssl.private_key"));
    };
    const boost::signals2::scoped_connection connected = config().connect<configuration::rest_ssl_certificate>(slot);
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        config().set(configuration::rest_ssl_certificate, "cert.pem");
        EXPECT_TRUE(config().reload(std::string(R"({"rest":{"ssl":{"certificate":"other.pem"}}})")));
        finished = true;
    });
    // A deadlock never finishes; a loaded machine may take its time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(finished) << "deadlock"; // the joinable worker then ends the process
    worker.join();
    EXPECT_EQ(seen, (std::vector<std::string>{"cert.pem|cert.pem", "cert.pem.key", "other.pem|other.pem",
                                              "other.pem.key"}));
}

TEST_F(store, concurrent_readers_and_writers)
{
    boost::filesystem::create_directories(program_data_.data_directory());
    config();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                config().set(configuration::proxy_host, "host" + std::to_string(t) + "-" + std::to_string(i));
                config().reload(std::string(R"({"proxy":{"port":")") + std::to_string(i) + "\"}}");
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            auto host = config().get(configuration::proxy_host);
            EXPECT_TRUE(host.empty() || host.rfind("host", 0) == 0);
            config().masked();
            config().document();
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads[t].join();
    }
    stop = true;
    threads.back().join();
    const auto stored = orvi::auxiliary::ptree_from_json(
        orvi::test::read_file(program_data_.data_directory() / "configuration.json"));
    EXPECT_EQ(stored.get<std::string>("proxy.port"), "99");
}
