// The API v2 configuration response parser on any JSON: it never throws, and
// its output never holds the configuration text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "shared/auxiliary/ptree_text.hpp"
#include "vpn_client/connection/https/client/api/v2/vpn_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::property_tree::ptree tree;
    try {
        tree = orvi::auxiliary::ptree_from_json(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    boost::system::error_code error;
    auto config = velmo::connection::https::client::api::v2::parse_vpn_config(tree, error);
    config.openvpn_configuration = "\x01secret\x02";
    std::ostringstream out;
    out << config;
    if (out.str().find("\x01secret\x02") != std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
