#include "shared/auxiliary/ssl/openssl_configuration.hpp"

#include <cstddef>

namespace orvi::auxiliary::ssl {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

std::size_t skip_blanks(const std::string& line, std::size_t at)
{
    while (at < line.size() && is_blank(line[at])) {
        ++at;
    }
    return at;
}

// Why one line, without its line end, is not one the generator reads.
std::optional<std::string> line_fault(const std::string& line)
{
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return std::string("a control character");
        }
    }
    if (!line.empty() && line.back() == '\\') {
        return std::string("a line continued on the next (ending in '\\'), which can hide a directive");
    }
    // Anywhere, comments included: where OpenSSL's comments end is not ours to guess.
    if (line.find('$') != std::string::npos) {
        return std::string("'$' expands a variable ($ENV::NAME reads the environment), which could name a file");
    }
    const auto start = skip_blanks(line, 0);
    if (start == line.size() || line[start] == '#') {
        return std::nullopt;
    }
    if (line[start] == '.') {
        return std::string("a directive (.include, .pragma): it makes OpenSSL open another file");
    }
    // Anything else that is not a section header or a setting OpenSSL
    // refuses itself, naming the line.
    auto name_end = line.find('=', start);
    if (line[start] == '[' || name_end == std::string::npos) {
        return std::nullopt;
    }
    while (name_end > start && is_blank(line[name_end - 1])) {
        --name_end;
    }
    const auto name = line.substr(start, name_end - start);
    if (name.find("::") != std::string::npos) {
        return std::string("a setting of another section (section::name)");
    }
    if (name == "openssl_conf") {
        return std::string("openssl_conf loads modules, engines and providers from files");
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> openssl_configuration_fault(const std::string& text)
{
    std::size_t number = 1;
    for (std::size_t begin = 0; begin < text.size(); ++number) {
        auto end = text.find('\n', begin);
        const auto next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos) {
            end = text.size();
        }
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
