/*
 * Checks OpenSSL configuration text line by line against a narrow grammar and returns the first
 * fault, prefixed with its one-based line number. openssl_configuration_fault splits the text on
 * LF, drops one trailing CR, and hands each line to line_fault. line_fault first rejects control
 * characters, '$' and '\' anywhere in the line. It then sorts the line by its first non-blank
 * character into a blank line, a comment, a directive, a section header or a setting. The small
 * character tests, skip_blanks and name_end move an index forward and never read past the end of
 * the line.
 */
#include "shared/auxiliary/ssl/openssl_configuration.hpp"

#include <cstddef>

namespace orvi::auxiliary::ssl {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool starts_name(char c)
{
    return is_letter_or_digit(c) || c == '_';
}

bool in_name(char c)
{
    return starts_name(c) || c == '.' || c == '-';
}

// ASCII only and independent of the locale, so "ProxyCertInfo" and "PROXYCERTINFO" both lower to
// the same name.
std::string lowercase(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::size_t skip_blanks(const std::string& line, std::size_t at)
{
    while (at < line.size() && is_blank(line[at])) {
        ++at;
    }
    return at;
}

// The end of the name that starts at at; at itself when none starts there.
std::size_t name_end(const std::string& line, std::size_t at)
{
    if (at >= line.size() || !starts_name(line[at])) {
        return at;
    }
    while (at < line.size() && in_name(line[at])) {
        ++at;
    }
    return at;
}

const char* const not_of_the_form =
    "not a blank line, a comment, a section header ([ name ]) or a setting (name = value) of letters, digits, "
    "'_', '.' and '-'";

// Why one line, without its line end, is not one of the form.
std::optional<std::string> line_fault(const std::string& line)
{
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // The tab (0x09) is the only byte below 0x20 let through, and DEL is caught as well. The
        // cast to unsigned makes bytes from 0x80 up pass, so UTF-8 text in a value is accepted.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return std::string("a control character");
        }
    }
    // Anywhere, comments included: where OpenSSL's comments end is not ours to guess.
    if (line.find('$') != std::string::npos) {
        return std::string("'$' expands a variable ($ENV::NAME reads the environment)");
    }
    if (line.find('\\') != std::string::npos) {
        return std::string("'\\' escapes a character or continues the line on the next");
    }
    const auto start = skip_blanks(line, 0);
    // Everything after a leading '#' is accepted, but only because the whole-line checks above
    // have already run on it.
    if (start == line.size() || line[start] == '#') {
        return std::nullopt;
    }
    if (line[start] == '.') {
        return std::string("a directive (.include, .pragma): it makes OpenSSL open another file");
    }
    if (line[start] == '[') {
        // For "[ tls ]": start 0, name 2, end 5, close 6 holds ']'. "[ ]" gives end == name and is
        // refused.
        const auto name = skip_blanks(line, start + 1);
        const auto end = name_end(line, name);
        const auto close = skip_blanks(line, end);
        if (end == name || close == line.size() || line[close] != ']') {
            return std::string(not_of_the_form);
        }
        // After the ']' only blanks or a comment may follow.
        const auto rest = skip_blanks(line, close + 1);
        if (rest != line.size() && line[rest] != '#') {
            return std::string(not_of_the_form);
        }
        return std::nullopt;
    }
    const auto end = name_end(line, start);
    // ':' is not a name character, so name_end stops there. For "s::k = v", end is 1, followed by
    // "::".
    if (end + 1 < line.size() && line[end] == ':' && line[end + 1] == ':') {
        return std::string("a name of another section (section::name)");
    }
    const auto equals = skip_blanks(line, end);
    // "= v" leaves end == start. The value after '=' is held only to the whole-line checks.
    if (end == start || equals == line.size() || line[equals] != '=') {
        return std::string(not_of_the_form);
    }
    const auto name = line.substr(start, end - start);
    // Compared exactly, so a name that differs only in case passes this check.
    if (name == "openssl_conf") {
        return std::string("openssl_conf loads modules, engines and providers from files");
    }
    // OpenSSL looks the extension up by this name; its policy may be "file:PATH".
    if (lowercase(name) == "proxycertinfo") {
        return std::string("proxyCertInfo reads the file its policy names (policy:file:)");
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> openssl_configuration_fault(const std::string& text)
{
    // OpenSSL drops a UTF-8 byte order mark and reads what follows as the first line.
    if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
        return std::string("line 1: a byte order mark before the first line");
    }
    std::size_t number = 1;
    // Empty text yields no lines. Text ending in LF adds no empty last line, because begin then
    // reaches the size.
    for (std::size_t begin = 0; begin < text.size(); ++number) {
        auto end = text.find('\n', begin);
        // next is computed before end is trimmed, so a stripped CR is still skipped.
        const auto next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
        // Only the CR right before the LF is dropped. A CR anywhere else stays in the line and
        // fails as a control character.
        if (end > begin && text[end - 1] == '\r') {
            --end;
        }
        if (const auto fault = line_fault(text.substr(begin, end - begin))) {
            return "line " + std::to_string(number) + ": " + *fault;
        }
        begin = next;
    }
    return std::nullopt;
}

} // namespace orvi::auxiliary::ssl
