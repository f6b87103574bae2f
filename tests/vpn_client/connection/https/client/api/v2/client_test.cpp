/*
 * Tests the API v2 client against the fake cloud: discovery first, then a single POST whose JSON
 * answer is delivered as a vpn_config with profile, agent, server name, company and LAN route.
 * Every signal is recorded as an event string. The configuration request takes its target from the
 * MyUserVpnConfigList link found under "data" in the newest discovery document. Tests pin the
 * exact bytes sent and the failure code and error line of each broken answer. They also cover
 * refusals of values that would become header syntax, and stop or destruction of a pending or busy
 * client.
 */
#include "vpn_client/connection/https/client/api/v2/client.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "tests/vpn_client/connection/https/client/api/cloud_client_test.hpp"

namespace {

using namespace orvi::test;
using velmo::connection::https::client::api::v2::client;
using velmo::connection::https::client::api::v2::client_signal;
using velmo::connection::https::client::api::v2::vpn_config;
using resource = fake_cloud_api::resource;

// Field selection appended to the configuration link as it stands, even after a query the link
// already has.
const std::string configuration_fields =
    "?fields=agent(publicId,name,activeVpnSession(rscServer.name,vpnAddress),"
    "config(routerLan(network,netMask),routerAdditionalSubnets(networkAddress,networkMask))),"
    "company(publicId,name)";
// A key containing newlines and a slash; JSON escaping on the wire turns each newline into \n and
// "/" into "\/", as the next constant shows.
const std::string public_key = "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOC/+q8\n-----END PUBLIC KEY-----\n";
const std::string public_key_on_the_wire =
    "-----BEGIN PUBLIC KEY-----\\nMIIBIjANBgkqhkiG9w0BAQEFAAOC\\/+q8\\n-----END PUBLIC KEY-----\\n";

// Same event recording as the tovra fixture, with only discovery and configuration signals.
class v2_client_test : public cloud_client_test {
protected:
    void SetUp() override
    {
        cloud_client_test::SetUp();
        client_ = std::make_unique<client>(sector_key);
        auto& context = signals_.context();
        client_->connect<client_signal::discovery_pending>(context, [this] { signals_.add("discovery_pending"); });
        client_->connect<client_signal::discovery_success>(context, [this](orvi::connection::http::rest::discovery d) {
            discovery_ = d;
            signals_.add("discovery_success");
        });
        client_->connect<client_signal::discovery_failure>(context, [this](velmo::status::code c) {
            signals_.add("discovery_failure " + std::to_string(static_cast<int>(c)));
        });
        client_->connect<client_signal::openvpn_configuration_pending>(
            context, [this] { signals_.add("openvpn_configuration_pending"); });
        client_->connect<client_signal::openvpn_configuration_success>(context, [this](vpn_config c) {
            config_ = c;
            signals_.add("openvpn_configuration_success");
        });
        client_->connect<client_signal::openvpn_configuration_failure>(context, [this](velmo::status::code c) {
            signals_.add("openvpn_configuration_failure " + std::to_string(static_cast<int>(c)));
        });
    }

    void TearDown() override
    {
        if (client_) {
            client_->stop();
            client_.reset();
        }
    }

    // A discovery adds two events, pending and then its outcome.
    void discover()
    {
        const auto before = signals_.events().size();
        client_->get_discovery();
        ASSERT_TRUE(signals_.wait_for(before + 2));
    }

    // Layer "tap" and the public key are fixed; transport goes into transportProtocol, e.g. "udp"
    // in the proxy test.
    void get_openvpn_configuration(const std::string& transport = "tcp")
    {
        client_->get_openvpn_configuration(fake_cloud_api::token, fake_cloud_api::agent_id,
                                           fake_cloud_api::company_id, "tap", transport, public_key);
    }

    // Hold the last payloads of discovery_success and openvpn_configuration_success.
    std::unique_ptr<client> client_;
    orvi::connection::http::rest::discovery discovery_;
    vpn_config config_;
};

TEST_F(v2_client_test, unknown_sector_throws)
{
    // Case, trailing-blank and length variants; the lookup is exact.
    for (const std::string key : {"", "DEVSEC318402", "devsec318402 ", "devsec"}) {
        SCOPED_TRACE(key);
        try {
            client unknown(key);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "unknown sector '" + key + "'");
        }
    }
    // A key that is accepted builds and stops a client without opening any connection.
    EXPECT_NO_THROW(client("5d7c0b3f6e1a").stop());
    EXPECT_EQ(cloud().server().connections(), 0u);
}

TEST_F(v2_client_test, main_road_sends_the_exact_requests_and_delivers_the_configuration)
{
    discover();
    get_openvpn_configuration();
    ASSERT_TRUE(signals_.wait_for(4));
    EXPECT_EQ(signals_.events(), (std::vector<std::string>{"discovery_pending", "discovery_success",
                                                           "openvpn_configuration_pending",
                                                           "openvpn_configuration_success"}));
    const auto requests = cloud().requests();
    ASSERT_EQ(requests.size(), 2u);
    // Headers shared by both requests, in the order pinned by the raw comparisons below.
    const std::string common = std::string("Accept: application/json\r\n") +
                               "Accept-Charset: utf-8\r\n"
                               "Content-Type: application/json; charset=utf-8\r\n"
                               "Api-Version: 2\r\n"
                               "Api-Application: " + application + "\r\n";
    EXPECT_EQ(requests[0].raw(), "GET / HTTP/1.1\r\n" + common + "User-Agent: " + user_agent(requests[0]) +
                                     "\r\nHost: localhost\r\n\r\n");
    // addRoutes is the string "true", not a JSON boolean, and the body ends with a newline that
    // counts toward Content-Length.
    const std::string body = std::string("{\"type\":\"openvpn\",\"networkLayer\":\"tap\",\"transportProtocol\":\"tcp\",") +
                             "\"agent\":{\"publicId\":\"" + fake_cloud_api::agent_id + "\"},\"addRoutes\":\"true\"," +
                             "\"rsaPubKey\":\"" + public_key_on_the_wire + "\"}\n";
    // The company goes into Api-Company, and Content-Length is computed from the expected body so
    // it tracks any change to it.
    EXPECT_EQ(requests[1].raw(), "POST /api/v2/users/me/vpn-configs" + configuration_fields +
                                     " HTTP/1.1\r\n"
                                     "Authorization: Bearer " + fake_cloud_api::token + "\r\n"
                                     "Api-Company: " + fake_cloud_api::company_id + "\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                                     common + "User-Agent: " + user_agent(requests[1]) +
                                     "\r\nHost: localhost\r\n\r\n" + body);

    // v2 discovery reads its links from under "data".
    EXPECT_EQ(discovery_.links_key(), "data");
    EXPECT_EQ(config_.openvpn_configuration, fake_cloud_api::openvpn_profile);
    EXPECT_EQ(config_.agent_id, fake_cloud_api::agent_id);
    EXPECT_EQ(config_.server_name, "rsc-eu-1");
    EXPECT_EQ(config_.company_id, fake_cloud_api::company_id);
    EXPECT_TRUE(config_.lan_route);
    EXPECT_TRUE(errors_under("client_https_api_v2").empty());
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(v2_client_test, main_road_through_an_http_proxy)
{
    tinyproxy proxy;
    use_proxy(proxy.port());
    discover();
    get_openvpn_configuration("udp");
    ASSERT_TRUE(signals_.wait_for(4));
    EXPECT_EQ(signals_.events().back(), "openvpn_configuration_success");
    EXPECT_EQ(config_.openvpn_configuration, fake_cloud_api::openvpn_profile);
    const auto requests = cloud().requests();
    ASSERT_EQ(requests.size(), 2u);
    // The chosen transport reaches the body unchanged through the proxy.
    EXPECT_NE(requests[1].body.find("\"transportProtocol\":\"udp\""), std::string::npos);
    // A CONNECT line shows the request was tunnelled through the proxy.
    EXPECT_NE(proxy.log().find("CONNECT localhost:8080"), std::string::npos) << proxy.log();
    expect_never_logged(fake_cloud_api::token);
}

struct failure_case {
    const char* name;
    resource broken;
    canned_response answer;
    std::string expected;
    std::string logged; // "" none, "transport" an error code line, else the exact line
};

// A well-formed 200 JSON reply with a server fault added, so only the fault decides the outcome.
canned_response faulty(server_fault fault)
{
    canned_response response = canned_response::with(200, "application/json", "{}");
    response.fault = fault;
    return response;
}

// Hides one member while keeping the JSON valid: its first quoted occurrence gets an "x" prefix,
// e.g. "company" becomes "xcompany". A member that is not found leaves the document unchanged.
std::string configuration_without(const std::string& member)
{
    std::string json = fake_cloud_api::v2_configuration();
    const auto at = json.find("\"" + member + "\"");
    return at == std::string::npos ? json : json.replace(at + 1, member.size(), "x" + member);
}

std::vector<failure_case> failure_cases()
{
    const std::string json = "application/json; charset=utf-8";
    const std::string prefix = "[client_https_api_v2] unexpected API v2 response (";
    std::string bad_mask = fake_cloud_api::v2_configuration();
    bad_mask.replace(bad_mask.find("255.255.0.0"), 11, "255.255.0");
    // A non-200 status, or a dropped or reset connection, gives x13 and a logged line; a non-JSON
    // or missing content type gives 314. Unreadable, empty or incomplete configuration JSON gives
    // 331 silently.
    return {
        {"discovery 503", resource::discovery, canned_response::with(503, "text/plain", "down"),
         "discovery_failure 113", prefix + "503 Service Unavailable):\\ndown"},
        {"discovery text/plain", resource::discovery, canned_response::with(200, "text/plain", "{}"),
         "discovery_failure 114", ""},
        {"discovery malformed", resource::discovery, canned_response::with(200, json, "{\"data\""),
         "discovery_failure 114", "[client_https_api_v2] discovery: "},
        {"discovery dropped", resource::discovery, faulty(server_fault::drop), "discovery_failure 113", "transport"},
        {"configuration 500", resource::openvpn_configuration, canned_response::with(500, json, "{\"e\":1}"),
         "openvpn_configuration_failure 313", prefix + "500 Internal Server Error):\\n{\"e\":1}"},
        {"configuration as a profile", resource::openvpn_configuration,
         canned_response::with(200, "application/x-openvpn-profile", "client\n"), "openvpn_configuration_failure 314",
         ""},
        {"configuration without content type", resource::openvpn_configuration, canned_response::with(200, "", "{}"),
         "openvpn_configuration_failure 314", ""},
        {"configuration malformed", resource::openvpn_configuration, canned_response::with(200, json, "{\"data\":{"),
         "openvpn_configuration_failure 331", ""},
        {"configuration empty", resource::openvpn_configuration, canned_response::with(200, json, ""),
         "openvpn_configuration_failure 331", ""},
        {"configuration without company", resource::openvpn_configuration,
         canned_response::with(200, json, configuration_without("company")), "openvpn_configuration_failure 331", ""},
        {"configuration without subnets", resource::openvpn_configuration,
         canned_response::with(200, json, configuration_without("routerAdditionalSubnets")),
         "openvpn_configuration_failure 331", ""},
        {"configuration bad subnet mask", resource::openvpn_configuration, canned_response::with(200, json, bad_mask),
         "openvpn_configuration_failure 331", ""},
        {"configuration reset", resource::openvpn_configuration, faulty(server_fault::reset),
         "openvpn_configuration_failure 313", "transport"},
    };
}

TEST_F(v2_client_test, every_failure_reports_its_code_and_logs_as_told)
{
    for (const auto& row : failure_cases()) {
        SCOPED_TRACE(row.name);
        // Discovery is restored and, for configuration rows, run before the broken answer is
        // installed and the logs cleared. That way only the broken request's two events and its
        // lines are counted.
        cloud().restore(resource::discovery);
        if (row.broken == resource::openvpn_configuration) {
            discover();
            ASSERT_EQ(signals_.events().back(), "discovery_success");
        }
        logs_.clear();
        cloud().answer(row.broken, row.answer);
        const auto before = signals_.events().size();
        if (row.broken == resource::discovery) {
            client_->get_discovery();
        } else {
            get_openvpn_configuration();
        }
        // Either branch adds exactly two events.
        ASSERT_TRUE(signals_.wait_for(before + 2));
        EXPECT_EQ(signals_.events().back(), row.expected);
        const auto errors = errors_under("client_https_api_v2");
        if (row.logged.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else if (row.logged == "transport") {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(std::regex_match(errors[0], std::regex(R"(\[client_https_api_v2\] [a-z.]+:[0-9]+)")))
                << errors[0];
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // Only the prefix is checked, even for status lines.
            EXPECT_EQ(errors[0].rfind(row.logged, 0), 0u) << errors[0];
        }
        cloud().restore(row.broken);
    }
    expect_never_logged(fake_cloud_api::token);
}

TEST_F(v2_client_test, the_configuration_link_is_taken_as_it_stands)
{
    const std::string base = cloud().base();
    struct row {
        const char* name;
        std::string document;
        std::string expected; // the failure event or the target sent
    };
    // Placeholders and a query in the link stay literal, with the fields appended after them.
    // Links under "links", a near-miss rel, an entry without rel ahead of a good one and an href
    // without a scheme all leave no usable link.
    const std::vector<row> rows = {
        {"placeholders and a query stay",
         "{\"data\":[{\"rel\":\"MyUserVpnConfigList\",\"href\":\"" + base + "/api/v2/users/{publicId}/c?x=1\"}]}",
         "/api/v2/users/{publicId}/c?x=1" + configuration_fields},
        {"links under links", "{\"links\":[{\"rel\":\"MyUserVpnConfigList\",\"href\":\"" + base + "/api/v2/c\"}]}",
         "openvpn_configuration_failure 321"},
        {"no such relation", "{\"data\":[{\"rel\":\"MyUserVpnConfig\",\"href\":\"" + base + "/api/v2/c\"}]}",
         "openvpn_configuration_failure 321"},
        {"link without rel first",
         "{\"data\":[{\"href\":\"" + base + "/\"},{\"rel\":\"MyUserVpnConfigList\",\"href\":\"" + base + "/api/v2/c\"}]}",
         "openvpn_configuration_failure 321"},
        {"href without scheme", "{\"data\":[{\"rel\":\"MyUserVpnConfigList\",\"href\":\"/api/v2/c\"}]}",
         "openvpn_configuration_failure 321"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        cloud().answer(resource::discovery, canned_response::with(200, "application/json", r.document));
        discover();
        ASSERT_EQ(signals_.events().back(), "discovery_success");
        const auto before = signals_.events().size();
        const auto requests = cloud().requests().size();
        get_openvpn_configuration();
        // Failure rows are raised on the calling thread, so a poll suffices and no request is
        // sent.
        if (r.expected.rfind("openvpn_configuration_failure", 0) == 0) {
            signals_.poll();
            ASSERT_EQ(signals_.events().size(), before + 2);
            EXPECT_EQ(signals_.events().back(), r.expected);
            EXPECT_EQ(cloud().requests().size(), requests);
        } else {
            ASSERT_TRUE(signals_.wait_for(before + 2));
            ASSERT_EQ(cloud().requests().size(), requests + 1);
            EXPECT_EQ(cloud().requests().back().target, r.expected);
        }
    }
}

TEST_F(v2_client_test, configuration_before_discovery_fails_at_once_and_stop_silences_a_silent_server)
{
    // Before any discovery the request fails at once with 321 and opens no connection.
    get_openvpn_configuration();
    signals_.poll();
    EXPECT_EQ(signals_.events(),
              (std::vector<std::string>{"openvpn_configuration_pending", "openvpn_configuration_failure 321"}));
    EXPECT_EQ(cloud().server().connections(), 0u);

    discover();
    cloud().answer(resource::openvpn_configuration, faulty(server_fault::never_answer));
    get_openvpn_configuration();
    // The configuration request has reached the server, which never answers.
    ASSERT_TRUE(cloud().wait_for_requests(2));
    signals_.settle();
    client_->stop();
    client_.reset();
    signals_.settle();
    // After stop, the request produces no failure signal.
    EXPECT_EQ(signals_.events().back(), "openvpn_configuration_pending");
    EXPECT_TRUE(logs_.contains(boost::log::trivial::trace, "[client_https_api_v2] ~client"));
}

} // namespace

TEST_F(v2_client_test, values_that_would_become_request_syntax_are_refused_before_sending)
{
    const std::string token = fake_cloud_api::token;
    const std::string company = fake_cloud_api::company_id;
    const std::string agent = fake_cloud_api::agent_id;
    struct syntax_case {
        const char* name;
        std::string token;
        std::string company;
        std::string agent;
        std::string refused;
    };
    // Token and company go into header fields, so control characters, DEL (0x7f) included, are
    // refused there; the agent id is refused only for control characters.
    const std::vector<syntax_case> cases = {
        {"header in the token", token + "\r\nX-Injected: 1", company, agent, "token: contains a control character"},
        {"header in the company id", token, company + "\r\nX-Injected: 1", agent,
         "company id: contains a control character"},
        {"DEL in the company id", token, company + "\x7f", agent, "company id: contains a control character"},
        {"agent id", token, company, agent + "\r\n", "agent id: contains a control character"},
    };
    discover();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        client_->get_openvpn_configuration(c.token, c.agent, c.company, "tap", "tcp", public_key);
        signals_.poll();
        // Only the last two events are checked; each refusal is raised on the calling thread.
        EXPECT_EQ(std::vector<std::string>(signals_.events().end() - 2, signals_.events().end()),
                  (std::vector<std::string>{"openvpn_configuration_pending", "openvpn_configuration_failure 313"}));
        EXPECT_EQ(errors_under("client_https_api_v2"),
                  (std::vector<std::string>{"[client_https_api_v2] openvpn configuration: refused " + c.refused}));
    }
    signals_.settle();
    // Only the discovery request reached the server.
    EXPECT_EQ(cloud().requests().size(), 1u);
    expect_never_logged("X-Injected");

    // A blank goes into the body as it is.
    client_->get_openvpn_configuration(token, agent + " 2", company, "tap", "tcp", public_key);
    ASSERT_TRUE(cloud().wait_for_requests(2));
    // The blank reaches the body unchanged in publicId of the second request, since the agent id
    // goes only into the JSON body.
    EXPECT_NE(cloud().requests()[1].body.find("\"publicId\":\"" + agent + " 2\""), std::string::npos);
}

TEST_F(v2_client_test, a_busy_client_destroyed_without_stop_waits_for_its_worker)
{
    // A discovery answer of about 1.5 MB keeps the worker reading and parsing
    // for a while; the client is destroyed without stop() at several moments
    // of that work.
    std::string links;
    // Builds links until the text passes 1,500,000 characters, each with its own rel and href.
    for (int i = 0; links.size() < 1500000; ++i) {
        links += "{\"rel\":\"r" + std::to_string(i) + "\",\"href\":\"" + cloud().base() + "/x/" + std::to_string(i) + "\"},";
    }
    // Links go under "data" here, where v2 discovery reads them.
    const auto document = "{\"data\":[" + links + "{\"rel\":\"self\",\"href\":\"" + cloud().base() + "/\"}]}";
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
    EXPECT_TRUE(logs_.contains(boost::log::trivial::trace, "[client_https_api_v2] ~client"));
}
