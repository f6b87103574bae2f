#include "shared/auxiliary/ptree_text.hpp"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "shared/auxiliary/nesting_depth.hpp"

namespace orvi::auxiliary {

namespace pt = boost::property_tree;

std::string ptree_to_json(const pt::ptree& tree, bool pretty)
{
    std::ostringstream out;
    pt::write_json(out, tree, pretty);
    return out.str();
}

std::string ptree_to_xml(const pt::ptree& tree)
{
    std::ostringstream out;
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    return out.str();
}

pt::ptree ptree_from_json(const std::string& text)
{
    require_json_nesting(text);
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

pt::ptree ptree_from_xml(const std::string& text)
{
    require_xml_nesting(text);
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_xml(in, tree, 0);
    return tree;
}

} // namespace orvi::auxiliary
