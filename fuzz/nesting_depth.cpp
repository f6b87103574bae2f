// The nesting check against the parsers it guards: whatever text it lets
// through at a limit, the tree the parser reads from it is no deeper. The
// first byte chooses the language (lowest bit: XML) and the limit (the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "shared/auxiliary/nesting_depth.hpp"

namespace {

namespace pt = boost::property_tree;

// Levels of nodes below the root that have children (JSON arrays and
// objects; an empty one at the bottom is not seen) or that are elements
// (XML: attributes, text and comments are not). Without recursion.
std::size_t depth_of(const pt::ptree& root, bool xml)
{
    std::size_t deepest = 0;
    std::vector<std::pair<const pt::ptree*, std::size_t>> open{{&root, 0}};
    while (!open.empty()) {
        const auto [node, depth] = open.back();
        open.pop_back();
        if (!xml && !node->empty()) {
            deepest = std::max(deepest, depth + 1);
        }
        for (const auto& [key, child] : *node) {
            if (!xml) {
                open.push_back({&child, depth + 1});
            } else if (key != "<xmlattr>" && key != "<xmltext>" && key != "<xmlcomment>") {
                deepest = std::max(deepest, depth + 1);
                open.push_back({&child, depth + 1});
            }
        }
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const bool xml = (data[0] & 1) != 0;
    const std::size_t limit = (data[0] >> 1) % 40;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool within = xml ? orvi::auxiliary::xml_nesting_within(text, limit)
                            : orvi::auxiliary::json_nesting_within(text, limit);
    if (!within) {
        return 0;
    }
    pt::ptree tree;
    try {
        std::istringstream in(text);
        if (xml) {
            pt::read_xml(in, tree, 0);
        } else {
            pt::read_json(in, tree);
        }
    } catch (const std::exception&) {
        return 0;
    }
    if (depth_of(tree, xml) > limit) {
        __builtin_trap();
    }
    return 0;
}
