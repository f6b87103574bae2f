/*
 * Tests the tovra API client against a fake cloud server, recording every signal the client emits
 * as a string event. Each test runs discovery first, because the agent information and OpenVPN
 * configuration requests take their targets from the links of the newest discovery document.
 * Without usable links those requests fail on the caller's thread and open no connection. The
 * tests compare the exact bytes the server received, the failure code each broken answer produces,
 * and the error lines logged under client_https_tovra. They also check that the bearer token never
 * reaches the log, and cover proxies, header injection and destroying a busy client.
 */
#include "vpn_client/connection/https/client/api/tovra/client.hpp"

#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/vpn_client/connection/https/client/api/cloud_client_test.hpp"

namespace {

using namespace orvi::test;
using velmo::connection::https::client::api::tovra::agent_information;
using velmo::connection::https::client::api::tovra::client;
using velmo::connection::https::client::api::tovra::client_signal;
using resource = fake_cloud_api::resource;

// Query appended to the agent path and compared byte for byte in the raw request, so any change to
// the requested fields or their order must be made here too.
const std::string agent_fields =
    "?fields=deviceId,name,company.publicId,company.name,activeVpnSession.vpnAddress,"
    "config.routerLan.network,config.routerLan.netMask,config.routerAddSubnets.networkAddress,"
    "config.routerAddSubnets.networkMask";

// Counts this process's threads by listing /proc/self/task, which holds one numeric entry per
// thread; returns 0 when the directory cannot be opened.
std::size_t thread_count()
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            // Thread entries are numeric, so "." and ".." are the only names starting with a dot;
            // the comparison adds 1 or 0.
            count += entry->d_name[0] != '.';
        }
        ::closedir(dir);
    }
    return count;
}

// Fixture owning one client for the fixture's sector and turning every signal into an event string
// in signals_. Failure signals append their code after a blank, e.g. "agent_information_failure
// 221", so tests compare plain strings.
class tovra_client_test : public cloud_client_test {
protected:
    void SetUp() override
    {
        // The base fixture is set up first because the client is built from its sector_key and its
        // handlers use its signals_.
        cloud_client_test::SetUp();
        client_ = std::make_unique<client>(sector_key);
        // Handlers are delivered through this context, which is why tests call poll, wait_for or
        // settle before reading events, even for failures raised at once.
        auto& context = signals_.context();
        client_->connect<client_signal::discovery_pending>(context, [this] { signals_.add("discovery_pending"); });
        client_->connect<client_signal::discovery_success>(context, [this](orvi::connection::http::rest::discovery d) {
            // The payload is copied into a field before the event is added, so a test that has
            // seen the event can read the field.
            discovery_ = d;
            signals_.add("discovery_success");
        });
        client_->connect<client_signal::discovery_failure>(context, [this](velmo::status::code c) {
            signals_.add("discovery_failure " + std::to_string(static_cast<int>(c)));
        });
        client_->connect<client_signal::agent_information_pending>(
            context, [this] { signals_.add("agent_information_pending"); });
        client_->connect<client_signal::agent_information_success>(context, [this](agent_information a) {
            agent_ = a;
            signals_.add("agent_information_success");
        });
        client_->connect<client_signal::agent_information_failure>(context, [this](velmo::status::code c) {
            signals_.add("agent_information_failure " + std::to_string(static_cast<int>(c)));
        });
        client_->connect<client_signal::openvpn_configuration_pending>(
            context, [this] { signals_.add("openvpn_configuration_pending"); });
        client_->connect<client_signal::openvpn_configuration_success>(context, [this](std::string profile) {
            profile_ = profile;
            signals_.add("openvpn_configuration_success");
        });
        client_->connect<client_signal::openvpn_configuration_failure>(context, [this](velmo::status::code c) {
            signals_.add("openvpn_configuration_failure " + std::to_string(static_cast<int>(c)));
        });
    }

    void TearDown() override
    {
        // Some tests destroy client_ themselves, so tear-down checks for null; stop runs before
        // the destructor, as in the tests that end a client in flight.
        if (client_) {
            client_->stop();
            client_.reset();
        }
    }

    // Runs discovery and waits for its outcome.
    void discover()
    {
        // Counts events first so the wait works mid-test: a discovery adds two events, pending and
        // then its outcome.
        const auto before = signals_.events().size();
        client_->get_discovery();
        ASSERT_TRUE(signals_.wait_for(before + 2));
    }

    // Always sends the fake token, agent id and company id; a call adds two events, pending and
    // then its outcome.
    void get_agent_information() { client_->get_agent_information(fake_cloud_api::token, fake_cloud_api::agent_id, fake_cloud_api::company_id); }
    // config_type ends up in the request target, filling {configType} in a templated link; "tcp"
    // and "tap" go into the JSON body as protocol and networkLayer.
    void get_openvpn_configuration(const std::string& config_type = "openvpn")
    {
        client_->get_openvpn_configuration(fake_cloud_api::token, fake_cloud_api::agent_id, fake_cloud_api::company_id,
                                           config_type, "tcp", "tap");
    }

    std::unique_ptr<client> client_;
    // Each of these three holds the last payload of the matching success signal and is read after
    // that event has been seen.
    orvi::connection::http::rest::discovery discovery_;
    agent_information agent_;
    std::string profile_;
};

TEST_F(tovra_client_test, unknown_sector_throws_and_leaves_no_thread_behind)
{
    // Taken before any construction, so a constructor that started a thread and left it running
    // would raise the count.
    const auto threads = thread_count();
    // Near misses of one spelling (empty, upper case, a leading or trailing blank, one character
    // short) and an unrelated word, showing the sector lookup is exact.
    for (const std::string key : {"", "DEVSEC318402", " devsec318402", "devsec318402 ", "devsec31840", "nope"}) {
        SCOPED_TRACE(key);
        try {
            client unknown(key);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            // The message quotes the key as given, blanks included.
            EXPECT_EQ(std::string(e.what()), "unknown sector '" + key + "'");
        }
        EXPECT_EQ(thread_count(), threads);
    }
    // No key got as far as sending a request.
    EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(tovra_client_test, main_road_sends_the_exact_requests_and_delivers_every_record)
{
    // Each step waits for its two events before the next starts, so wait_for(4) and wait_for(6)
    // count the running total since SetUp.
    discover();
    get_agent_information();
    ASSERT_TRUE(signals_.wait_for(4));
    get_openvpn_configuration();
    ASSERT_TRUE(signals_.wait_for(6));
    EXPECT_EQ(signals_.events(),
              (std::vector<std::string>{"discovery_pending", "discovery_success", "agent_information_pending",
                                        "agent_information_success", "openvpn_configuration_pending",
                                        "openvpn_configuration_success"}));

    const auto requests = cloud().requests();
    ASSERT_EQ(requests.size(), 3u);
    // Headers shared by all three requests, in this order; the raw comparisons pin the whole
    // header layout.
    const std::string common = std::string("Accept: application/json\r\n") +
                               "Accept-Charset: utf-8\r\n"
                               "Content-Type: application/json; charset=utf-8\r\n"
                               "Tovra-Version: 1\r\n"
                               "Tovra-Application: " + application + "\r\n";
    // User-Agent is read back from each request, so only its position is checked, not its value.
    EXPECT_EQ(requests[0].raw(), "GET / HTTP/1.1\r\n" + common + "User-Agent: " + user_agent(requests[0]) +
                                     "\r\nHost: localhost\r\n\r\n");
    // The agent request puts Authorization and Tovra-Company ahead of the common headers.
    EXPECT_EQ(requests[1].raw(), "GET /api/agents/" + std::string(fake_cloud_api::agent_id) + agent_fields +
                                     " HTTP/1.1\r\n"
                                     "Authorization: Bearer " + fake_cloud_api::token + "\r\n"
                                     "Tovra-Company: " + fake_cloud_api::company_id + "\r\n" +
                                     common + "User-Agent: " + user_agent(requests[1]) +
                                     "\r\nHost: localhost\r\n\r\n");
    // Content-Length 40 covers the whole body: 39 characters of JSON plus the final newline.
    EXPECT_EQ(requests[2].raw(), "POST /api/users/me/vpnconfig/openvpn?agentId=" +
                                     std::string(fake_cloud_api::agent_id) +
                                     " HTTP/1.1\r\n"
                                     "Authorization: Bearer " + fake_cloud_api::token + "\r\n"
                                     "Tovra-Company: " + fake_cloud_api::company_id + "\r\n"
                                     "Content-Length: 40\r\n" +
                                     common + "User-Agent: " + user_agent(requests[2]) +
                                     "\r\nHost: localhost\r\n\r\n"
                                     "{\"protocol\":\"tcp\",\"networkLayer\":\"tap\"}\n");

    EXPECT_EQ(client_->name(), "VPN Client");
    EXPECT_EQ(client_->version(), "1.4.4");
    // The discovery keeps the template unresolved; placeholders are filled per request.
    EXPECT_EQ(discovery_.find_link("Agent").path, "/api/agents/{publicId}");
    EXPECT_EQ(agent_.agent_id, fake_cloud_api::agent_id);
    EXPECT_EQ(agent_.company_id, fake_cloud_api::company_id);
    EXPECT_EQ(agent_.vpn_address.to_string(), "10.8.0.6");
    // subnet_routes is optional and must be present; the fake agent carries one subnet.
    ASSERT_TRUE(agent_.subnet_routes);
    EXPECT_EQ(agent_.subnet_routes->size(), 1u);
    EXPECT_EQ(profile_, fake_cloud_api::openvpn_profile);
    EXPECT_TRUE(errors_under("client_https_tovra").empty());
    // Searches all captured log output for the token, not only the error lines.
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(tovra_client_test, main_road_through_an_http_proxy)
{
    // Runs a local proxy whose log is read at the end.
    tinyproxy proxy;
    use_proxy(proxy.port());
    discover();
    get_agent_information();
    ASSERT_TRUE(signals_.wait_for(4));
    get_openvpn_configuration();
    ASSERT_TRUE(signals_.wait_for(6));
    EXPECT_EQ(signals_.events().back(), "openvpn_configuration_success");
    // Index 3 is the agent outcome, after the discovery pair and the agent pending event.
    EXPECT_EQ(signals_.events()[3], "agent_information_success");
    EXPECT_EQ(profile_, fake_cloud_api::openvpn_profile);
    const auto requests = cloud().requests();
    ASSERT_EQ(requests.size(), 3u);
    // The server still receives the same body, so the proxy only passes it through.
    EXPECT_EQ(requests[2].body, "{\"protocol\":\"tcp\",\"networkLayer\":\"tap\"}\n");
    // A CONNECT line for the server shows the client tunnels through the proxy rather than handing
    // it plain requests.
    EXPECT_NE(proxy.log().find("CONNECT localhost:8080"), std::string::npos) << proxy.log();
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(tovra_client_test, requests_before_discovery_fail_at_once_on_the_callers_thread)
{
    get_agent_information();
    get_openvpn_configuration();
    // Both failures are raised before either call returns; poll only runs the handlers already
    // queued.
    signals_.poll();
    // With no discovery document, the codes of both requests end in 21.
    EXPECT_EQ(signals_.events(), (std::vector<std::string>{"agent_information_pending", "agent_information_failure 221",
                                                           "openvpn_configuration_pending",
                                                           "openvpn_configuration_failure 321"}));
    // settle shows that no later event arrives.
    signals_.settle();
    EXPECT_EQ(signals_.events().size(), 4u);
    EXPECT_EQ(cloud().server().connections(), 0u);
    EXPECT_TRUE(errors_under("client_https_tovra").empty());
}

// One broken answer: the resource it replaces, the canned reply, the last event expected and the
// error line expected.
struct failure_case {
    const char* name;
    resource broken;
    orvi::test::canned_response answer;
    std::string expected;   // the failure event
    std::string logged;     // the client's error line; "" when none, "transport" for an error code line
};

// A well-formed 200 JSON reply with a server fault added, so only the fault decides the outcome.
canned_response faulty(server_fault fault)
{
    canned_response response = canned_response::with(200, "application/json", "{}");
    response.fault = fault;
    return response;
}

// Appends extra header fields to a canned reply; the 302 case uses it to add a Location header.
canned_response with_fields(canned_response response, header_fields fields)
{
    for (auto& field : fields) {
        response.fields.push_back(std::move(field));
    }
    return response;
}

// Agent records each broken in one spot: no routerLan, a VPN address with three octets, a subnet
// mask with three octets. All three must fail with the same code as malformed JSON.
const std::string agent_json_without_lan =
    R"({"data":{"deviceId":"a","name":"n","company":{"publicId":"c","name":"m"},)"
    R"("activeVpnSession":{"vpnAddress":"10.8.0.6"},"config":{"routerAddSubnets":[]}}})";
const std::string agent_json_bad_address =
    R"({"data":{"deviceId":"a","name":"n","company":{"publicId":"c","name":"m"},)"
    R"("activeVpnSession":{"vpnAddress":"10.8.0"},"config":{"routerLan":{},"routerAddSubnets":[]}}})";
const std::string agent_json_bad_mask =
    R"({"data":{"deviceId":"a","name":"n","company":{"publicId":"c","name":"m"},)"
    R"("activeVpnSession":{"vpnAddress":"10.8.0.6"},"config":{"routerLan":{},)"
    R"("routerAddSubnets":[{"networkAddress":"172.16.0.0","networkMask":"255.255.0"}]}}})";

// Table of broken answers for each request. Any status other than 200, or a dropped or reset
// connection, gives x13 and a logged line. A wrong content type gives x14 without one, an
// unreadable agent record gives 231 silently, and a configuration sent as JSON or without a
// content type gives 323.
std::vector<failure_case> failure_cases()
{
    const std::string json = "application/json";
    // Every logged status line starts with this, followed by code and reason, "):", an escaped
    // newline and the body; "\\n" is a backslash and n, so the body stays on the same log line.
    const std::string prefix = "[client_https_tovra] unexpected Tovra response (";
    // Media type checks are exact: upper case, a bare "json" or no content type all fail like
    // text/plain. A 302 is not followed, and a 299 status is logged with "<unknown-status>" as its
    // reason.
    return {
        {"discovery 404", resource::discovery, canned_response::with(404, json, "{\"message\":\"gone\"}"),
         "discovery_failure 113", prefix + "404 Not Found):\\n{\"message\":\"gone\"}"},
        {"discovery 204", resource::discovery, canned_response::with(204, "", ""), "discovery_failure 113",
         prefix + "204 No Content):\\n"},
        {"discovery 302", resource::discovery,
         with_fields(canned_response::with(302, "text/html", "moved"), {{"Location", "https://localhost:8080/x"}}),
         "discovery_failure 113", prefix + "302 Found):\\nmoved"},
        {"discovery 299", resource::discovery, canned_response::with(299, json, "{}"), "discovery_failure 113",
         prefix + "299 <unknown-status>):\\n{}"},
        {"discovery text/plain", resource::discovery, canned_response::with(200, "text/plain", "{}"),
         "discovery_failure 114", ""},
        {"discovery capital media type", resource::discovery, canned_response::with(200, "APPLICATION/JSON", "{}"),
         "discovery_failure 114", ""},
        {"discovery short content type", resource::discovery, canned_response::with(200, "json", "{}"),
         "discovery_failure 114", ""},
        {"discovery without content type", resource::discovery, canned_response::with(200, "", "{}"),
         "discovery_failure 114", ""},
        {"discovery malformed JSON", resource::discovery, canned_response::with(200, json, "{\"links\":["),
         "discovery_failure 114", "[client_https_tovra] discovery: "},
        {"discovery dropped", resource::discovery, faulty(server_fault::drop), "discovery_failure 113", "transport"},
        {"discovery reset", resource::discovery, faulty(server_fault::reset), "discovery_failure 113", "transport"},
        {"agent 500", resource::agent_information, canned_response::with(500, json, "oops"),
         "agent_information_failure 213", prefix + "500 Internal Server Error):\\noops"},
        {"agent text/html", resource::agent_information, canned_response::with(200, "text/html", "<p>"),
         "agent_information_failure 214", ""},
        {"agent malformed JSON", resource::agent_information, canned_response::with(200, json, "{\"data\":"),
         "agent_information_failure 231", ""},
        {"agent empty object", resource::agent_information, canned_response::with(200, json, "{}"),
         "agent_information_failure 231", ""},
        {"agent without routerLan", resource::agent_information, canned_response::with(200, json, agent_json_without_lan),
         "agent_information_failure 231", ""},
        {"agent bad VPN address", resource::agent_information, canned_response::with(200, json, agent_json_bad_address),
         "agent_information_failure 231", ""},
        {"agent bad subnet mask", resource::agent_information, canned_response::with(200, json, agent_json_bad_mask),
         "agent_information_failure 231", ""},
        {"agent dropped", resource::agent_information, faulty(server_fault::drop), "agent_information_failure 213",
         "transport"},
        {"configuration 401", resource::openvpn_configuration, canned_response::with(401, json, "{}"),
         "openvpn_configuration_failure 313", prefix + "401 Unauthorized):\\n{}"},
        {"configuration as JSON", resource::openvpn_configuration,
         canned_response::with(200, "application/json", "{\"message\":\"in use\"}"),
         "openvpn_configuration_failure 323", ""},
        {"configuration without content type", resource::openvpn_configuration, canned_response::with(200, "", "client\n"),
         "openvpn_configuration_failure 323", ""},
        {"configuration reset", resource::openvpn_configuration, faulty(server_fault::reset),
         "openvpn_configuration_failure 313", "transport"},
    };
}

TEST_F(tovra_client_test, every_failure_reports_its_code_and_logs_as_told)
{
    for (const auto& row : failure_cases()) {
        SCOPED_TRACE(row.name);
        // Logs are cleared per row so each row's error lines are counted on their own.
        logs_.clear();
        // Restoring discovery first means a row that breaks another resource starts from a working
        // document.
        cloud().restore(resource::discovery);
        cloud().answer(row.broken, row.answer);
        const auto before = signals_.events().size();
        // Discovery rows send only the broken request; other rows first need a successful
        // discovery and then send the broken request.
        if (row.broken == resource::discovery) {
            client_->get_discovery();
        } else {
            cloud().restore(resource::discovery);
            discover();
            ASSERT_EQ(signals_.events().back(), "discovery_success");
            if (row.broken == resource::agent_information) {
                get_agent_information();
            } else {
                get_openvpn_configuration();
            }
        }
        // Discovery rows add their own two events, other rows the discovery pair plus the request
        // pair; e.g. 10 events before gives 14.
        const auto expected = before + (row.broken == resource::discovery ? 2u : 4u);
        ASSERT_TRUE(signals_.wait_for(expected));
        EXPECT_EQ(signals_.events().back(), row.expected);
        const auto errors = errors_under("client_https_tovra");
        const std::string logged = row.logged;
        if (logged.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else if (logged == "transport") {
            ASSERT_EQ(errors.size(), 1u);
            // A transport failure logs only the error code as category and value, such as
            // "system:111" in the refused-connection test.
            EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(\[client_https_tovra\] [a-z.]+:[0-9]+)")))
                << errors[0];
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // rfind at position 0 is a starts-with test, so lines with variable detail, like the
            // parser's message after "discovery: ", need only match the prefix.
            EXPECT_EQ(errors[0].rfind(logged, 0), 0u) << errors[0];
            // Rows whose expected line includes a status line and body are compared in full.
            if (logged.find("):\\n") != std::string::npos) {
                EXPECT_EQ(errors[0], logged);
            }
        }
        // Puts the resource back so the next row starts from working answers.
        cloud().restore(row.broken);
    }
    // Confirms that no event arrives late once the table is done.
    signals_.settle();
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(tovra_client_test, unusable_discovery_documents_fail_the_next_requests_with_x21)
{
    const std::string base = cloud().base();
    // Documents that discovery accepts but that yield no link: links under "data" instead of
    // "links", no links at all, an entry without rel ahead of valid ones, hrefs lacking a path or
    // scheme, and relation names in lower case.
    const std::vector<std::pair<const char*, std::string>> documents = {
        {"links under data", "{\"data\":[{\"rel\":\"Agent\",\"href\":\"" + base + "/a/{publicId}\"}]}"},
        {"no links", "{}"},
        {"link without rel first", "{\"links\":[{\"href\":\"" + base + "/x\"},{\"rel\":\"Agent\",\"href\":\"" + base +
                                       "/a\"},{\"rel\":\"UserConfiguration\",\"href\":\"" + base + "/c\"}]}"},
        {"href without path", "{\"links\":[{\"rel\":\"Agent\",\"href\":\"https://localhost:8080\"},"
                              "{\"rel\":\"UserConfiguration\",\"href\":\"localhost/c\"}]}"},
        {"relation names in other case", "{\"links\":[{\"rel\":\"agent\",\"href\":\"" + base +
                                             "/a\"},{\"rel\":\"userconfiguration\",\"href\":\"" + base + "/c\"}]}"},
    };
    for (const auto& [name, document] : documents) {
        SCOPED_TRACE(name);
        cloud().answer(resource::discovery, canned_response::with(200, "application/json", document));
        discover();
        // Discovery itself succeeds, so the check happens when a link is resolved.
        EXPECT_EQ(signals_.events().back(), "discovery_success");
        const auto before = signals_.events().size();
        // Taken before the requests; an unchanged count afterwards shows neither request opened a
        // connection.
        const auto connections = cloud().server().connections();
        get_agent_information();
        get_openvpn_configuration();
        // Both failures arrive with a poll alone because they are raised on the calling thread.
        signals_.poll();
        ASSERT_EQ(signals_.events().size(), before + 4);
        EXPECT_EQ(signals_.events()[before + 1], "agent_information_failure 221");
        EXPECT_EQ(signals_.events()[before + 3], "openvpn_configuration_failure 321");
        EXPECT_EQ(cloud().server().connections(), connections);
    }
}

TEST_F(tovra_client_test, links_are_resolved_on_the_newest_document_with_template_parameters)
{
    // A template using {publicId} twice, {configType} and {agentId}.
    cloud().answer(resource::discovery,
                   canned_response::with(200, "application/json",
                                         "{\"links\":[{\"rel\":\"UserConfiguration\",\"href\":\"" + cloud().base() +
                                             "/api/users/{publicId}/{configType}/{agentId}/{publicId}\"}]}"));
    discover();
    get_openvpn_configuration("openvpn+stunnel");
    ASSERT_TRUE(signals_.wait_for(4));
    EXPECT_EQ(signals_.events().back(), "openvpn_configuration_success");
    // Only the first {publicId} becomes "me" and the second stays literal; {configType} takes
    // "openvpn+stunnel" unescaped and {agentId} the agent id.
    EXPECT_EQ(cloud().requests().back().target,
              "/api/users/me/openvpn+stunnel/" + std::string(fake_cloud_api::agent_id) + "/{publicId}");

    // Rediscovering with the default document must switch the target, so links come from the
    // newest document rather than the first.
    cloud().restore(resource::discovery);
    discover();
    get_openvpn_configuration();
    // Four events from the first round plus a discovery pair and a configuration pair make 8.
    ASSERT_TRUE(signals_.wait_for(8));
    EXPECT_EQ(cloud().requests().back().target,
              "/api/users/me/vpnconfig/openvpn?agentId=" + std::string(fake_cloud_api::agent_id));
}

TEST_F(tovra_client_test, answers_without_close_notify_and_empty_profiles_are_delivered)
{
    // An empty profile with a charset parameter, sent over a connection closed without a TLS
    // close_notify; the discovery answer is sent the same way.
    auto profile = canned_response::with(200, "application/x-openvpn-profile; charset=utf-8", "");
    profile.fault = server_fault::close_without_close_notify;
    auto document = canned_response::with(200, "application/json; charset=utf-8", cloud().tovra_discovery());
    document.fault = server_fault::close_without_close_notify;
    cloud().answer(resource::discovery, document);
    cloud().answer(resource::openvpn_configuration, profile);
    discover();
    // Preset so that an empty delivered profile can be told apart from no delivery.
    profile_ = "not empty";
    get_openvpn_configuration();
    ASSERT_TRUE(signals_.wait_for(4));
    EXPECT_EQ(signals_.events(), (std::vector<std::string>{"discovery_pending", "discovery_success",
                                                           "openvpn_configuration_pending",
                                                           "openvpn_configuration_success"}));
    EXPECT_EQ(profile_, "");
}

TEST_F(tovra_client_test, a_refused_connection_logs_the_error_code)
{
    // Destroying the fake server leaves nothing listening, so the connection is refused.
    cloud_.reset();
    client_->get_discovery();
    ASSERT_TRUE(signals_.wait_for(2));
    EXPECT_EQ(signals_.events().back(), "discovery_failure 113");
    // The single error line is the error code as category and value.
    EXPECT_EQ(errors_under("client_https_tovra"), (std::vector<std::string>{"[client_https_tovra] system:111"}));
}

TEST_F(tovra_client_test, an_untrusted_server_fails_without_logging_the_token)
{
    discover();
    // Distrusting the CA after discovery makes the next TLS handshake fail.
    ca_->distrust();
    get_agent_information();
    ASSERT_TRUE(signals_.wait_for(4));
    EXPECT_EQ(signals_.events().back(), "agent_information_failure 213");
    // Only the discovery request reached the server; the agent request ended before anything was
    // sent.
    EXPECT_EQ(cloud().requests().size(), 1u);
    EXPECT_EQ(errors_under("client_https_tovra").size(), 1u);
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(tovra_client_test, stop_while_the_server_never_answers_ends_without_a_signal)
{
    discover();
    cloud().answer(resource::agent_information, faulty(server_fault::never_answer));
    get_agent_information();
    // Waits until the agent request reaches the server, so it is in flight when stop is called.
    ASSERT_TRUE(cloud().wait_for_requests(2));
    // Drains queued events so the pending signal has already been recorded.
    signals_.settle();
    client_->stop();
    // A second stop is accepted and changes nothing.
    client_->stop();
    client_.reset();
    signals_.settle();
    // Stopping ends the request without any failure signal.
    EXPECT_EQ(signals_.events().back(), "agent_information_pending");
    // The destructor writes its name at trace level.
    EXPECT_TRUE(logs_.contains(boost::log::trivial::trace, "[client_https_tovra] ~client"));
}

} // namespace

namespace {

// Values for one injection case, plus the reason the error line must name.
struct syntax_case {
    const char* name;
    std::string token;
    std::string company;
    std::string agent;
    std::string refused; // what the error line names
};

} // namespace

TEST_F(tovra_client_test, values_that_would_become_request_syntax_are_refused_before_sending)
{
    const std::string token = fake_cloud_api::token;
    const std::string company = fake_cloud_api::company_id;
    const std::string agent = fake_cloud_api::agent_id;
    // The token and company id go into header fields and the agent id into the request target, so
    // control characters are refused in all three and a blank in the agent id. A tab is reported
    // as a control character, not a blank.
    const std::vector<syntax_case> cases = {
        {"header in the token", token + "\r\nX-Injected: 1", company, agent, "token: contains a control character"},
        {"line feed in the company id", token, company + "\nX-Injected: 1", agent,
         "company id: contains a control character"},
        {"NUL in the token", token + std::string(1, '\0'), company, agent, "token: contains a control character"},
        {"request line in the agent id", token, company, agent + " HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /",
         "agent id: contains a blank"},
        {"blank in the agent id", token, company, agent + " HTTP/1.0", "agent id: contains a blank"},
        {"tab in the agent id", token, company, agent + "\tx", "agent id: contains a control character"},
    };
    discover();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        const auto before = signals_.events().size();
        // Both requests are refused with x13 codes before any connection, each with one error line
        // naming the field.
        client_->get_agent_information(c.token, c.agent, c.company);
        client_->get_openvpn_configuration(c.token, c.agent, c.company, "openvpn", "tcp", "tap");
        signals_.poll();
        EXPECT_EQ(std::vector<std::string>(signals_.events().begin() + before, signals_.events().end()),
                  (std::vector<std::string>{"agent_information_pending", "agent_information_failure 213",
                                            "openvpn_configuration_pending", "openvpn_configuration_failure 313"}));
        EXPECT_EQ(errors_under("client_https_tovra"),
                  (std::vector<std::string>{"[client_https_tovra] agent information: refused " + c.refused,
                                            "[client_https_tovra] openvpn configuration: refused " + c.refused}));
    }
    // Confirms that no event arrives late.
    signals_.settle();
    // Only the discovery request ever reached the server.
    EXPECT_EQ(cloud().requests().size(), 1u);
    expect_never_logged(token);
    // The injected header name is never logged, so refusals name the field without quoting the
    // value.
    expect_never_logged("X-Injected");

    // A configuration type for the target is held to the same rule.
    client_->get_openvpn_configuration(token, agent, company, "openvpn x", "tcp", "tap");
    signals_.poll();
    // The same refusal code, and still no request sent.
    EXPECT_EQ(signals_.events().back(), "openvpn_configuration_failure 313");
    EXPECT_EQ(cloud().requests().size(), 1u);
}

TEST_F(tovra_client_test, a_busy_client_destroyed_without_stop_waits_for_its_worker)
{
    // A discovery answer of about 1.5 MB keeps the worker reading and parsing
    // for a while; the client is destroyed without stop() at several moments
    // of that work.
    std::string links;
    // Builds links until the text passes 1,500,000 characters, each with its own rel and href.
    for (int i = 0; links.size() < 1500000; ++i) {
        links += "{\"rel\":\"r" + std::to_string(i) + "\",\"href\":\"" + cloud().base() + "/x/" + std::to_string(i) + "\"},";
    }
    // The "self" link closes the array, so no trailing comma is left.
    const auto document = "{\"links\":[" + links + "{\"rel\":\"self\",\"href\":\"" + cloud().base() + "/\"}]}";
    cloud().answer(resource::discovery, canned_response::with(200, "application/json", document));
    // The first client, destroyed as soon as its request arrives, waits for
    // the whole work and so measures it; the others go at points within it,
    // however fast this build is.
    std::size_t requests = 0;
    // Zero until the first client has been measured, so the first sleep lasts no time.
    std::chrono::steady_clock::duration work{};
    for (const double share : {0.0, 0.1, 0.4, 0.7, 0.9}) {
        SCOPED_TRACE(share);
        auto busy = std::make_unique<client>(sector_key);
        busy->get_discovery();
        // Each client sends one discovery request, so the expected total grows by one per round.
        ASSERT_TRUE(cloud().wait_for_requests(++requests));
        const auto start = std::chrono::steady_clock::now();
        // Sleeps for 0, 10, 40, 70 and 90 percent of the measured work before destroying the
        // client.
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(work * share));
        // Destroyed without stop(); in the first round the time this takes is the work measured
        // below.
        busy.reset();
        if (share == 0.0) {
            work = std::chrono::steady_clock::now() - start;
        }
    }
    EXPECT_TRUE(logs_.contains(boost::log::trivial::trace, "[client_https_tovra] ~client"));
}
