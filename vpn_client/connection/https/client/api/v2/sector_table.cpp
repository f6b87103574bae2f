/*
 * Holds the fixed sector table of API version "2" and looks keys up in it. Each row maps a key to
 * a sector built from an https endpoint URL, the version string and a third per-row value; the
 * table is a namespace-scope constant, so every lookup reads the same rows.
 */
#include "vpn_client/connection/https/client/api/v2/sector_table.hpp"

#include "vpn_client/connection/https/client/api/sector_hosts.hpp"

namespace velmo::connection::https::client::api::v2 {

namespace {

using orvi::connection::http::url;
namespace hosts = sector_hosts;

// The development rows share one host and port and differ only in key and third value; the others
// use port 443 with "/" or "/api/" as the path.
const api::sector_table table{
    {"devsec318402", {url("https", hosts::development_api, hosts::development_api_port, "/"), "2", "310294857630"}},
    {"devsec527913", {url("https", hosts::development_api, hosts::development_api_port, "/"), "2", "952038417264"}},
    {"devsec604187", {url("https", hosts::development_api, hosts::development_api_port, "/"), "2", "204817395526"}},
    {"devsec772950", {url("https", hosts::development_api, hosts::development_api_port, "/"), "2", "835126490571"}},
    {"5d7c0b3f6e1a", {url("https", hosts::production_portal, "443", "/api/"), "2", "QmTrbVkaLzDs"}},
    {"a81f07b3c96d", {url("https", hosts::partner_a_api, "443", "/"), "2", "RtK8mP5qz2Xa"}},
    {"pLqT47NeZobr", {url("https", hosts::partner_b, "443", "/api/"), "2", "JuBn7TkwYhMs"}},
    {"zt53e7w61bhu", {url("https", hosts::partner_a_api, "443", "/"), "2", "kRmY5u2VHSg9"}},
    {"fNjrevGy8PX2", {url("https", hosts::partner_a_api, "443", "/"), "2", "H4MWudKtxLQF"}},
    {"TD5XRaUpCyoM", {url("https", hosts::partner_c, "443", "/api/"), "2", "9kWb3mtuqH1s"}},
    {"Y91pGEbo7RTx", {url("https", hosts::partner_d, "443", "/api/"), "2", "v8KsJZheNrB6"}},
};

} // namespace

const api::sector_table& sectors()
{
    return table;
}

std::optional<api::sector> find_sector(const std::string& key)
{
    return api::find_sector(table, key);
}

} // namespace velmo::connection::https::client::api::v2
