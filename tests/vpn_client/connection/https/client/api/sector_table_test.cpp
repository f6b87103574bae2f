/*
 * Checks the two built-in sector tables, tovra and v2, which map a twelve-character sector key to
 * an application id, an API version and an https endpoint. Both tables must list the same eleven
 * keys with the same applications. The tests split the seven production rows from the four
 * development rows by application id and pin down which production rows share an endpoint. They
 * also confirm that lookup matches keys byte for byte.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "vpn_client/connection/https/client/api/tovra/sector_table.hpp"
#include "vpn_client/connection/https/client/api/v2/sector_table.hpp"

namespace {

namespace api = velmo::connection::https::client::api;
using orvi::connection::http::url;

// Two urls count as equal only if both their printed form and their port field agree.
bool same_url(const url& left, const url& right)
{
    return left.to_string() == right.to_string() && left.port == right.port;
}

struct row {
    std::string key;
    std::string application;
};

// The seven production keys with the application each must map to in the tovra table. Together
// with the four development applications they make up all eleven rows.
const std::vector<row> production_rows = {
    {"5d7c0b3f6e1a", "QmTrbVkaLzDs"}, {"a81f07b3c96d", "RtK8mP5qz2Xa"}, {"pLqT47NeZobr", "JuBn7TkwYhMs"},
    {"zt53e7w61bhu", "kRmY5u2VHSg9"}, {"fNjrevGy8PX2", "H4MWudKtxLQF"}, {"TD5XRaUpCyoM", "9kWb3mtuqH1s"},
    {"Y91pGEbo7RTx", "v8KsJZheNrB6"},
};

const std::vector<std::string> development_applications = {"310294857630", "952038417264", "204817395526",
                                                           "835126490571"};

TEST(sector_table, both_tables_hold_the_same_eleven_keys_and_applications)
{
    ASSERT_EQ(api::tovra::sectors().size(), 11u);
    ASSERT_EQ(api::v2::sectors().size(), 11u);
    // Each tovra key must also resolve in v2. Both tables must agree on the application while
    // carrying different versions.
    for (const auto& [key, tovra] : api::tovra::sectors()) {
        SCOPED_TRACE(key);
        const auto v2 = api::v2::find_sector(key);
        ASSERT_TRUE(v2);
        ASSERT_TRUE(api::tovra::find_sector(key));
        EXPECT_EQ(tovra.version, "1");
        EXPECT_EQ(v2->version, "2");
        EXPECT_EQ(tovra.application, v2->application);
        EXPECT_EQ(tovra.application.size(), 12u);
        EXPECT_EQ(key.size(), 12u);
        EXPECT_TRUE(tovra.endpoint.valid());
        EXPECT_TRUE(v2->endpoint.valid());
        EXPECT_EQ(tovra.endpoint.scheme, "https");
        EXPECT_EQ(v2->endpoint.scheme, "https");
    }
    for (const auto& r : production_rows) {
        SCOPED_TRACE(r.key);
        ASSERT_TRUE(api::tovra::find_sector(r.key));
        EXPECT_EQ(api::tovra::find_sector(r.key)->application, r.application);
        // Production endpoints use port 443 in both tables.
        EXPECT_EQ(api::tovra::find_sector(r.key)->endpoint.port, 443);
        EXPECT_EQ(api::v2::find_sector(r.key)->endpoint.port, 443);
    }
}

TEST(sector_table, development_rows_point_at_the_configured_host_in_both_tables)
{
    // The expected development endpoint is built from the host and port macros given at build
    // time, with the root path.
    const url development("https", ORVI_DEVELOPMENT_API_HOST, std::string(ORVI_DEVELOPMENT_API_PORT), "/");
    std::vector<std::string> keys;
    std::vector<std::string> applications;
    // Development rows are recognised by application id, not by key, so the key-format checks
    // below apply to the rows found this way.
    for (const auto& [key, sector] : api::tovra::sectors()) {
        if (std::find(development_applications.begin(), development_applications.end(), sector.application) ==
            development_applications.end()) {
            continue;
        }
        SCOPED_TRACE(key);
        keys.push_back(key);
        applications.push_back(sector.application);
        EXPECT_TRUE(same_url(sector.endpoint, development));
        EXPECT_TRUE(same_url(api::v2::find_sector(key)->endpoint, development));
        // Six lower-case letters, the same in every key, then six digits.
        EXPECT_TRUE(std::all_of(key.begin(), key.begin() + 6, [](char c) { return std::islower(c); }));
        EXPECT_TRUE(std::all_of(key.begin() + 6, key.end(), [](char c) { return std::isdigit(c); }));
        // keys.front() is the first development row found, so every later key must share its
        // six-letter prefix; the first row trivially matches itself.
        EXPECT_EQ(key.substr(0, 6), keys.front().substr(0, 6));
    }
    // Exactly four rows, holding exactly the four known applications once both lists are sorted.
    EXPECT_EQ(keys.size(), 4u);
    std::sort(applications.begin(), applications.end());
    auto expected = development_applications;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(applications, expected);
}

TEST(sector_table, production_endpoints_by_table)
{
    // All production rows share one tovra endpoint with path "/". v2 gives the same first key a
    // different host with path "/api/".
    const url tovra_api = api::tovra::find_sector("5d7c0b3f6e1a")->endpoint;
    EXPECT_EQ(tovra_api.path, "/");
    for (const auto& r : production_rows) {
        SCOPED_TRACE(r.key);
        EXPECT_TRUE(same_url(api::tovra::find_sector(r.key)->endpoint, tovra_api));
    }
    const auto portal = api::v2::find_sector("5d7c0b3f6e1a")->endpoint;
    EXPECT_EQ(portal.path, "/api/");
    EXPECT_NE(portal.host, tovra_api.host);

    // Rows 6, 8 and 9 share partner A's endpoint with three applications.
    std::set<std::string> applications;
    const auto partner_a = api::v2::find_sector("a81f07b3c96d")->endpoint;
    EXPECT_EQ(partner_a.path, "/");
    // All three keys must resolve to partner A's v2 endpoint, and the set must end with three
    // distinct applications.
    for (const std::string key : {"a81f07b3c96d", "zt53e7w61bhu", "fNjrevGy8PX2"}) {
        const auto sector = api::v2::find_sector(key);
        EXPECT_TRUE(same_url(sector->endpoint, partner_a)) << key;
        applications.insert(sector->application);
    }
    EXPECT_EQ(applications.size(), 3u);

    // Partners B, C and D: hosts of their own, path "/api/".
    std::set<std::string> hosts{portal.host, partner_a.host, tovra_api.host};
    // insert().second is false for a host already present. So each of these three keys needs a
    // host different from the portal, partner A, the tovra endpoint and each other.
    for (const std::string key : {"pLqT47NeZobr", "TD5XRaUpCyoM", "Y91pGEbo7RTx"}) {
        const auto endpoint = api::v2::find_sector(key)->endpoint;
        EXPECT_EQ(endpoint.path, "/api/") << key;
        EXPECT_TRUE(hosts.insert(endpoint.host).second) << key;
    }
}

TEST(sector_table, unknown_keys_are_not_found)
{
    // Lookup is exact: upper case, a leading or trailing space, one character short or extra, one
    // letter in the other case, and a trailing NUL byte in a 13-byte string all miss in both
    // tables.
    for (const std::string& key : std::vector<std::string>{"", "5D7C0B3F6E1A", " 5d7c0b3f6e1a", "5d7c0b3f6e1a ", "5d7c0b3f6e1", "5d7c0b3f6e1a0",
                                  "pLqT47NeZobR", std::string("5d7c0b3f6e1a\0", 13)}) {
        SCOPED_TRACE("key: '" + key + "'");
        EXPECT_FALSE(api::tovra::find_sector(key));
        EXPECT_FALSE(api::v2::find_sector(key));
    }
}

} // namespace
