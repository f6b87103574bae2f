#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace velmo::controller {

// Whether an argument has the form a directive takes there.
using argument_shape = std::function<bool(const std::string&)>;

// A directive with from least to most arguments; argument i has shape i, the
// last shape goes for the rest.
struct directive_rule {
    const char* name;
    std::size_t least;
    std::size_t most;
    std::vector<argument_shape> shapes;
};

// The directives a client of this system needs, each with the arguments of its shape.
const std::vector<directive_rule>& directive_rules();

// Where OpenVPN takes a directive or an inline block of the list: true for
// those it takes in a <connection> block too; the rest it takes at the top
// only and stops on anywhere else.
bool taken_in_connection_block(const std::string& name);

} // namespace velmo::controller
