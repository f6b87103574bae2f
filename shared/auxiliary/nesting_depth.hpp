#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace orvi::auxiliary {

// How deeply a JSON or XML text from outside may nest. The parsers recurse
// once per level, so a deeper text could overflow a thread's stack; what we
// read (settings, requests, the cloud's answers) nests a few levels at most.
constexpr std::size_t nesting_limit = 32;

// A text nested deeper than the limit, refused before any parser sees it.
class too_deep : public std::runtime_error {
public:
    too_deep(const char* language, std::size_t limit);
};

// True when no point of the text lies more than limit levels deep. JSON
// counts arrays and objects, outside strings; XML counts elements, outside
// comments, CDATA sections, processing instructions, the document type and
// attribute values. One pass, no recursion; text the parser would refuse for
// another reason may pass, and a close without an open never lowers the count.
bool json_nesting_within(std::string_view text, std::size_t limit = nesting_limit);
bool xml_nesting_within(std::string_view text, std::size_t limit = nesting_limit);

// Throw too_deep when the text nests deeper than nesting_limit.
void require_json_nesting(std::string_view text);
void require_xml_nesting(std::string_view text);

} // namespace orvi::auxiliary
