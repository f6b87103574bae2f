#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace orvi::auxiliary {

// Text of a property tree and back. Every error of the library reaches the
// caller as the library's exception; a text nested deeper than nesting_limit
// is refused with too_deep before the parser sees it. A tree has no move
// constructor: take the result by initialisation or swap, never by
// assignment, which copies it.
std::string ptree_to_json(const boost::property_tree::ptree& tree, bool pretty);
std::string ptree_to_xml(const boost::property_tree::ptree& tree);
boost::property_tree::ptree ptree_from_json(const std::string& text);
boost::property_tree::ptree ptree_from_xml(const std::string& text);

} // namespace orvi::auxiliary
