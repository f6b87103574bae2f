/*
 * Wraps a property tree whose links node sits at a dotted path, and converts it to and from JSON
 * and XML through the auxiliary ptree helpers. Links are stored as unnamed children that each hold
 * "href" and "rel", which JSON writes as an array. to_xml first gives those children names.
 * find_link walks the children of the links node whatever their keys, so links read back from XML
 * as "link" elements are still found.
 */
#include "shared/connection/http/rest/discovery.hpp"

#include <boost/log/trivial.hpp>

#include "shared/auxiliary/ptree_text.hpp"
#include "shared/logging/quoted.hpp"

namespace orvi::connection::http::rest {

namespace pt = boost::property_tree;

namespace {

// A copy in which every element without a name gets one, since XML has no
// unnamed elements: the links become "link", any other array member "item".
pt::ptree named_copy(const pt::ptree& node, const pt::ptree* links)
{
    pt::ptree copy(node.data());
    // The node is compared by address, so only the children of the links node become "link".
    // Unnamed children anywhere else become "item".
    const char* element = &node == links ? "link" : "item";
    for (const auto& [key, child] : node) {
        copy.push_back(pt::ptree::value_type(key.empty() ? element : key, named_copy(child, links)));
    }
    return copy;
}

} // namespace

discovery::discovery() : discovery(empty("links")) {}

discovery::discovery(pt::ptree tree, std::string links_key) : links_key_(std::move(links_key))
{
    // A tree has no move constructor: swapped, not copied.
    tree_.swap(tree);
}

discovery discovery::empty(const std::string& links_key)
{
    pt::ptree tree;
    // The '.' separator makes a key such as "api.links" create nested nodes.
    tree.add_child(pt::ptree::path_type(links_key, '.'), pt::ptree());
    return discovery(std::move(tree), links_key);
}

discovery discovery::from_json(const std::string& text, std::string links_key)
{
    return discovery(auxiliary::ptree_from_json(text), std::move(links_key));
}

discovery discovery::from_xml(const std::string& text)
{
    // Always uses the default key "links".
    return discovery(auxiliary::ptree_from_xml(text));
}

std::string discovery::to_json(bool pretty) const
{
    return auxiliary::ptree_to_json(tree_, pretty);
}

std::string discovery::to_xml() const
{
    const auto links = tree_.get_child_optional(pt::ptree::path_type(links_key_, '.'));
    return auxiliary::ptree_to_xml(named_copy(tree_, links ? &*links : nullptr));
}

void discovery::add_link(const std::string& scheme, const std::string& host, const std::string& path,
                         const std::string& rel)
{
    pt::ptree link;
    link.put_child("href", pt::ptree(scheme + "://" + host + path));
    link.put_child("rel", pt::ptree(rel));
    auto& links = tree_.get_child(pt::ptree::path_type(links_key_, '.'));
    // The empty key makes the link an array member when the tree is written as JSON.
    links.push_back(pt::ptree::value_type("", std::move(link)));
}

url discovery::get_link(const std::string& rel) const
{
    return find_link(rel);
}

url discovery::find_link(const std::string& rel) const
{
    const auto& links = tree_.get_child(pt::ptree::path_type(links_key_, '.'));
    for (const auto& link : links) {
        // get_child throws when a link has no "rel", even one that comes before the match.
        if (link.second.get_child("rel").data() == rel) {
            return url::parse(link.second.get_child("href").data());
        }
    }
    // An empty text, which the header says gives an invalid url; resolve_link tests for exactly
    // that.
    return url::parse("");
}

url discovery::resolve_link(const std::string& rel, const std::map<std::string, std::string>& parameters) const
{
    url result = find_link(rel);
    if (!result.valid()) {
        return result;
    }
    for (const auto& [name, value] : parameters) {
        // With {"id": "7"} and path "/items/{id}", the path becomes "/items/7". Only the first
        // "{id}" is replaced, and parameters are applied in key order.
        const std::string placeholder = "{" + name + "}";
        const auto at = result.path.find(placeholder);
        if (at == std::string::npos) {
            // The parameter is skipped and the link is still returned.
            BOOST_LOG_TRIVIAL(warning) << "[discovery] no parameter '" << orvi::logging::quoted(name) << "' in "
                                       << orvi::logging::quoted(result.to_string());
            continue;
        }
        result.path.replace(at, placeholder.size(), value);
    }
    return result;
}

} // namespace orvi::connection::http::rest
