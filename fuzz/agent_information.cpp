// The agent response parser on any JSON: it never throws, and a record it
// accepts prints.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "shared/auxiliary/ptree_text.hpp"
#include "vpn_client/connection/https/client/api/tovra/agent_information.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::property_tree::ptree tree;
    try {
        tree = orvi::auxiliary::ptree_from_json(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    boost::system::error_code error;
    const auto information = velmo::connection::https::client::api::tovra::parse_agent_information(tree, error);
    std::ostringstream out;
    out << information;
    return 0;
}
