#include "vpn_client/status/status.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <gtest/gtest.h>

#include "tests/support/controller_access.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using boost::log::trivial::severity_level;
using orvi::test::emit_on_controller;
using velmo::controller::controller_signal;
using velmo::status::code;
using velmo::status::status;

const std::string idle_text = "{\"status\":\"idle\",\"activeRequest\":\"\"}\n";

const std::array<const char*, 8> step_names = {
    "api.compatibility",  "api.discovery",      "api.agent_information",     "api.openvpn_configuration",
    "stunnel.connection", "openvpn.connection", "route_table.add_route.lan", "route_table.add_route.subnets",
};

// Code and message of each step, as written in the JSON text.
using step_states = std::array<std::pair<std::string, std::string>, 8>;

step_states initial_steps()
{
    step_states states;
    states.fill({"0", "Operation status unknown."});
    return states;
}

std::string request_text(const std::string& controller_id, const std::string& agent_id,
                         const std::string& company_id, const step_states& states)
{
    std::string text = "{\"controllerId\":\"" + controller_id + "\",\"agentId\":\"" + agent_id +
                       "\",\"companyId\":\"" + company_id + "\",\"steps\":[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += std::string("{\"name\":\"") + step_names[i] + "\",\"description\":\"\",\"status\":{\"code\":\"" +
                states[i].first + "\",\"message\":\"" + states[i].second + "\"}}";
    }
    return text + "]}";
}

std::string document_text(const std::string& state, const std::string& request)
{
    return "{\"status\":\"" + state + "\",\"activeRequest\":" + request + "}\n";
}

// Every text that status_changed carries, in order.
class recorder {
public:
    recorder()
        : connection_(status::instance().connect<0>([this](std::string text) {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(std::move(text));
            idle_.push_back(status::instance().is_idle());
        }))
    {
    }

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.clear();
        return std::exchange(texts_, {});
    }

    // is_idle as read by the subscriber at each text.
    std::vector<bool> idle() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    std::vector<bool> idle_;
    // Last: the slot goes before what it writes.
    boost::signals2::scoped_connection connection_;
};

class status_test : public ::testing::Test {
protected:
    void connect_request() { emit_on_controller<controller_signal::active_request>(token, "C", "A", "X"); }

    const std::string token = "secret-bearer-token";
    orvi::test::log_capture log_;
    recorder texts_;
};

struct step_case {
    const char* signal;
    std::function<void()> emit;
    std::size_t position;
    const char* code;
    const char* message; // as written in the JSON text
    bool failure;        // writes an error line
};

template <std::size_t N>
std::function<void()> emitter()
{
    return [] { emit_on_controller<N>(); };
}

template <std::size_t N>
std::function<void()> emitter(int value)
{
    return [value] { emit_on_controller<N>(static_cast<code>(value)); };
}

const char* const pending = "Operation is pending.";
const char* const completed = "Operation completed successfully.";
const char* const not_applicable = "Operation is not applicable.";
const char* const active = "Operation is active.";
const char* const unknown_error = "Operation completed with an unknown error.";

const std::vector<step_case> step_cases = {
    {"api_compatibility_success", emitter<3>(), 0, "3", completed, false},
    {"api_compatibility_failure", emitter<4>(), 0, "11", "VPN Client needs to be updated.", false},
    {"api_discovery_pending", emitter<5>(), 1, "2", pending, false},
    {"api_discovery_success", emitter<6>(), 1, "3", completed, false},
    {"api_discovery_failure", emitter<7>(113), 1, "113", "Unexpected HTTP(S) response.", true},
    {"api_agent_information_pending", emitter<8>(), 2, "2", pending, false},
    {"api_agent_information_success", emitter<9>(), 2, "3", completed, false},
    {"api_agent_information_failure", emitter<10>(232), 2, "232",
     "Received a JSON object with missing and\\/or unexpected fields and\\/or values.", true},
    {"api_openvpn_configuration_pending", emitter<11>(), 3, "2", pending, false},
    {"api_openvpn_configuration_success", emitter<12>(), 3, "3", completed, false},
    {"api_openvpn_configuration_failure", emitter<13>(332), 3, "332",
     "Received a JSON object with missing and\\/or unexpected fields and\\/or values.", true},
    {"stunnel_connection_not_applicable", emitter<14>(), 4, "1", not_applicable, false},
    {"stunnel_connection_pending", emitter<15>(), 4, "2", pending, false},
    {"stunnel_connection_active", emitter<16>(), 4, "4", active, false},
    {"stunnel_connection_failure", emitter<17>(611), 4, "611", "Nimbra Mode's stunnel executable not found.", true},
    {"openvpn_connection_pending", emitter<18>(), 5, "2", pending, false},
    {"openvpn_connection_active", emitter<19>(), 5, "4", active, false},
    {"openvpn_connection_failure", emitter<20>(750), 5, "750", "Cannot connect to OpenVPN's management interface.",
     true},
    {"route_lan_not_applicable", emitter<21>(), 6, "1", not_applicable, false},
    {"route_lan_success", emitter<22>(), 6, "3", completed, false},
    {"route_lan_failure", emitter<23>(), 6, "10", unknown_error, false},
    {"route_subnets_not_applicable", emitter<24>(), 7, "1", not_applicable, false},
    {"route_subnets_success", emitter<25>(), 7, "3", completed, false},
    {"route_subnets_failure", emitter<26>(), 7, "10", unknown_error, false},
};

} // namespace

TEST_F(status_test, starts_idle)
{
    const auto text = status::instance().to_json();
    EXPECT_EQ(text, idle_text);
    EXPECT_EQ(text.size(), 37u);
    EXPECT_TRUE(status::instance().is_idle());
    EXPECT_TRUE(texts_.take().empty());
}

TEST_F(status_test, connect_request_publishes_connecting_then_the_new_request)
{
    connect_request();
    const std::string request =
        "{\"controllerId\":\"C\",\"agentId\":\"A\",\"companyId\":\"X\",\"steps\":["
        "{\"name\":\"api.compatibility\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":\"Operation "
        "status unknown.\"}},"
        "{\"name\":\"api.discovery\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":\"Operation status "
        "unknown.\"}},"
        "{\"name\":\"api.agent_information\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":"
        "\"Operation status unknown.\"}},"
        "{\"name\":\"api.openvpn_configuration\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":"
        "\"Operation status unknown.\"}},"
        "{\"name\":\"stunnel.connection\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":\"Operation "
        "status unknown.\"}},"
        "{\"name\":\"openvpn.connection\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":\"Operation "
        "status unknown.\"}},"
        "{\"name\":\"route_table.add_route.lan\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":"
        "\"Operation status unknown.\"}},"
        "{\"name\":\"route_table.add_route.subnets\",\"description\":\"\",\"status\":{\"code\":\"0\",\"message\":"
        "\"Operation status unknown.\"}}]}";
    ASSERT_EQ(request, request_text("C", "A", "X", initial_steps()));

    const std::vector<std::string> expected = {
        "{\"status\":\"connecting\",\"activeRequest\":\"\"}\n",
        "{\"status\":\"connecting\",\"activeRequest\":" + request + "}\n",
    };
    EXPECT_EQ(texts_.take(), expected);
    EXPECT_EQ(status::instance().to_json(), expected.back());
    EXPECT_FALSE(status::instance().is_idle());

    for (const char* line : {"[status] status = connecting", "[status] active request: controller id = C",
                             "[status] active request: agent id = A",
                             "[status] active request: company id = X"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(log_.contains(severity_level::trace, line));
    }
    // The bearer token is neither shown nor logged.
    EXPECT_EQ(status::instance().to_json().find(token), std::string::npos);
    EXPECT_FALSE(log_.contains_text(token));
}

TEST_F(status_test, every_step_signal_sets_its_step_with_one_text)
{
    for (const auto& c : step_cases) {
        SCOPED_TRACE(c.signal);
        connect_request();
        texts_.take();
        log_.clear();

        c.emit();

        auto states = initial_steps();
        states[c.position] = {c.code, c.message};
        const auto expected = document_text("connecting", request_text("C", "A", "X", states));
        EXPECT_EQ(texts_.take(), std::vector<std::string>{expected});
        EXPECT_EQ(status::instance().to_json(), expected);

        const std::string step_line = std::string("[status] active request: step: ") + step_names[c.position] +
                                      " = [" + c.code + "] " +
                                      velmo::status::code_message(static_cast<code>(std::stoi(c.code)));
        EXPECT_TRUE(log_.contains(severity_level::trace, step_line)) << step_line;
        const std::string error_line = "[status] " + velmo::status::code_error_message(static_cast<code>(std::stoi(c.code)));
        EXPECT_EQ(log_.contains(severity_level::error, error_line), c.failure) << error_line;
    }
}

TEST_F(status_test, steps_accumulate_and_connected_keeps_the_request)
{
    connect_request();
    emit_on_controller<controller_signal::api_compatibility_success>();
    emit_on_controller<controller_signal::api_discovery_pending>();
    emit_on_controller<controller_signal::api_discovery_success>();
    emit_on_controller<controller_signal::stunnel_connection_not_applicable>();
    emit_on_controller<controller_signal::openvpn_connection_active>();
    texts_.take();

    emit_on_controller<controller_signal::connected>();

    auto states = initial_steps();
    states[0] = {"3", completed};
    states[1] = {"3", completed};
    states[4] = {"1", not_applicable};
    states[5] = {"4", active};
    const auto request = request_text("C", "A", "X", states);
    EXPECT_EQ(texts_.take(), std::vector<std::string>{document_text("connected", request)});
    EXPECT_FALSE(status::instance().is_idle());

    // Steps go on changing after connected.
    emit_on_controller<controller_signal::openvpn_connection_pending>();
    states[5] = {"2", pending};
    EXPECT_EQ(texts_.take(), std::vector<std::string>{document_text("connected", request_text("C", "A", "X", states))});
}

TEST_F(status_test, transitions_publish_the_expected_texts)
{
    const auto request = request_text("C", "A", "X", initial_steps());
    const auto other = request_text("C2", "A2", "X2", initial_steps());
    struct transition {
        const char* name;
        std::function<void()> before;
        std::function<void()> signal;
        std::vector<std::string> texts;
    };
    const auto connect_c = [this] { connect_request(); };
    const auto none = [] {};
    const std::vector<transition> transitions = {
        {"disconnected while connecting", connect_c, emitter<controller_signal::disconnected>(),
         {document_text("idle", request), idle_text}},
        {"disconnected while idle", none, emitter<controller_signal::disconnected>(), {idle_text, idle_text}},
        {"connected while idle", none, emitter<controller_signal::connected>(),
         {"{\"status\":\"connected\",\"activeRequest\":\"\"}\n"}},
        {"connect while a request is active", connect_c,
         [] { emit_on_controller<controller_signal::active_request>("t", "C2", "A2", "X2"); },
         {document_text("connecting", request), document_text("connecting", other)}},
    };
    for (const auto& t : transitions) {
        SCOPED_TRACE(t.name);
        emit_on_controller<controller_signal::disconnected>();
        t.before();
        texts_.take();
        t.signal();
        EXPECT_EQ(texts_.take(), t.texts);
    }
}

TEST_F(status_test, step_signals_while_idle_publish_nothing)
{
    for (const auto& c : step_cases) {
        SCOPED_TRACE(c.signal);
        log_.clear();
        c.emit();
        EXPECT_TRUE(texts_.take().empty());
        EXPECT_FALSE(log_.contains_text("active request: step:"));
        // Failures still write their error line.
        const std::string error_line = "[status] " + velmo::status::code_error_message(static_cast<code>(std::stoi(c.code)));
        EXPECT_EQ(log_.contains(severity_level::error, error_line), c.failure) << error_line;
        EXPECT_EQ(status::instance().to_json(), idle_text);
    }
    emit_on_controller<controller_signal::connected>();
    emit_on_controller<controller_signal::openvpn_connection_active>();
    EXPECT_EQ(texts_.take(), std::vector<std::string>{"{\"status\":\"connected\",\"activeRequest\":\"\"}\n"});
}

TEST_F(status_test, is_idle_is_false_from_connect_until_disconnected)
{
    connect_request();
    emit_on_controller<controller_signal::api_discovery_pending>();
    emit_on_controller<controller_signal::connected>();
    emit_on_controller<controller_signal::disconnected>();
    EXPECT_EQ(texts_.idle(), (std::vector<bool>{false, false, false, false, true, true}));
    EXPECT_TRUE(status::instance().is_idle());
}

TEST_F(status_test, identifiers_are_escaped_and_codes_without_message_are_marked)
{
    struct escape_case {
        std::string raw;
        std::string json;
    };
    const std::vector<escape_case> cases = {
        {"", ""},
        {"a/b", "a\\/b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
        {std::string(1, '\0'), "\\u0000"},
        {"caf\xc3\xa9 \x7f", "caf\xc3\xa9 \x7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        emit_on_controller<controller_signal::active_request>("t", c.raw, "A", c.raw);
        EXPECT_EQ(status::instance().to_json(),
                  document_text("connecting", request_text(c.json, "A", c.json, initial_steps())));
    }

    log_.clear();
    emit_on_controller<controller_signal::openvpn_connection_failure>(static_cast<code>(999));
    EXPECT_NE(status::instance().to_json().find(
                  "{\"code\":\"999\",\"message\":\"MISSING_MESSAGE_FOR_STATUS_CODE\"}"),
              std::string::npos);
    EXPECT_TRUE(log_.contains(severity_level::error, "[status] E999: MISSING_MESSAGE_FOR_STATUS_CODE"));
}
