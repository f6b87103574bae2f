#pragma once

#include <map>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "shared/connection/http/rest/idiscovery.hpp"
#include "shared/connection/http/url.hpp"

namespace orvi::connection::http::rest {

// A discovery document: a property tree whose node at the links key (a
// dotted path) holds the links. Lookups and add_link throw
// boost::property_tree::ptree_bad_path when that node is missing.
class discovery : public idiscovery {
public:
    // An empty links node under "links".
    discovery();
    explicit discovery(boost::property_tree::ptree tree, std::string links_key = "links");

    // An empty links node under the given key.
    static discovery empty(const std::string& links_key);
    // The reader's exception passes through for malformed text.
    static discovery from_json(const std::string& text, std::string links_key = "links");
    static discovery from_xml(const std::string& text);

    std::string to_json(bool pretty) const override;
    // The links are written as "link" elements.
    std::string to_xml() const override;
    // Appends {"href": scheme + "://" + host + path, "rel": rel}.
    void add_link(const std::string& scheme, const std::string& host, const std::string& path,
                  const std::string& rel) override;
    url get_link(const std::string& rel) const override;
    // The parsed href of the first link with this rel; an invalid url when
    // there is none. A link without "rel" met on the way, or a match without
    // "href", throws boost::property_tree::ptree_bad_path.
    url find_link(const std::string& rel) const override;
    // find_link, then each "{name}" in the path replaced (first occurrence)
    // by its value; a missing placeholder is logged as a warning.
    url resolve_link(const std::string& rel, const std::map<std::string, std::string>& parameters) const override;

    const boost::property_tree::ptree& tree() const { return tree_; }
    const std::string& links_key() const { return links_key_; }

private:
    boost::property_tree::ptree tree_;
    std::string links_key_;
};

} // namespace orvi::connection::http::rest
