#include "shared/auxiliary/nesting_depth.hpp"

#include <string>

namespace orvi::auxiliary {

namespace {

std::string too_deep_message(const char* language, std::size_t limit)
{
    return std::string(language) + " nested deeper than " + std::to_string(limit) + " levels";
}

// Where the text ends when it does not hold what is looked for.
std::size_t find_or_end(std::string_view text, std::string_view what, std::size_t from)
{
    const auto at = text.find(what, from);
    return at == std::string_view::npos ? text.size() : at + what.size();
}

bool starts_at(std::string_view text, std::size_t at, std::string_view what)
{
    return text.substr(at, what.size()) == what;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Past a document type declaration that starts at i ("<!DOCTYPE "): up to
// its '>', skipping bracketed parts whole, as the parser does.
std::size_t past_doctype(std::string_view text, std::size_t i)
{
    while (i < text.size() && text[i] != '>') {
        if (text[i] == '[') {
            std::size_t brackets = 1;
            for (++i; i < text.size() && brackets > 0; ++i) {
                brackets += text[i] == '[';
                brackets -= text[i] == ']';
            }
        } else {
            ++i;
        }
    }
    return i < text.size() ? i + 1 : i;
}

} // namespace

too_deep::too_deep(const char* language, std::size_t limit)
    : std::runtime_error(too_deep_message(language, limit))
{
}

bool json_nesting_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

bool xml_nesting_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto open = text.find('<', i);
        if (open == std::string_view::npos) {
            break;
        }
        i = open + 1;
        if (starts_at(text, i, "/")) {
            depth -= depth > 0;
            i = find_or_end(text, ">", i);
        } else if (starts_at(text, i, "?")) {
            i = find_or_end(text, "?>", i);
        } else if (starts_at(text, i, "!--")) {
            i = find_or_end(text, "-->", i + 3);
        } else if (starts_at(text, i, "![CDATA[")) {
            i = find_or_end(text, "]]>", i + 8);
        } else if (starts_at(text, i, "!DOCTYPE") && i + 8 < text.size() && is_space(text[i + 8])) {
            i = past_doctype(text, i + 9);
        } else if (starts_at(text, i, "!")) {
            i = find_or_end(text, ">", i);
        } else {
            // An element: its tag ends at the first '>' outside attribute
            // values. A quote opens a value only after '=' (names may hold
            // quotes, as the parser reads them).
            if (++depth > limit) {
                return false;
            }
            for (; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '=') {
                    std::size_t at = i + 1;
                    while (at < text.size() && is_space(text[at])) {
                        ++at;
                    }
                    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
                        const auto end = text.find(text[at], at + 1);
                        i = end == std::string_view::npos ? text.size() : end;
                    }
                } else if (c == '>') {
                    if (text[i - 1] == '/') {
                        --depth;
                    }
                    ++i;
                    break;
                }
            }
        }
    }
    return true;
}

void require_json_nesting(std::string_view text)
{
    if (!json_nesting_within(text)) {
        throw too_deep("JSON", nesting_limit);
    }
}

void require_xml_nesting(std::string_view text)
{
    if (!xml_nesting_within(text)) {
        throw too_deep("XML", nesting_limit);
    }
}

} // namespace orvi::auxiliary
