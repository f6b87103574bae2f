#include "vpn_client/controller/profile_words.hpp"

namespace velmo::controller {

bool is_openvpn_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::optional<std::vector<std::string>> words_of(const std::string& line)
{
    enum { between, plain, double_quoted, single_quoted } state = between;
    std::vector<std::string> words;
    std::string word;
    bool backslash = false;
    for (const char c : line) {
        if (!backslash && c == '\\' && state != single_quoted) {
            backslash = true;
            continue;
        }
        bool done = false;
        switch (state) {
        case between:
            if (is_openvpn_space(c)) {
                break;
            }
            if (c == '#' || c == ';') {
                return words;
            }
            if (!backslash && c == '"') {
                state = double_quoted;
            } else if (!backslash && c == '\'') {
                state = single_quoted;
            } else {
                word += c;
                state = plain;
            }
            break;
        case plain:
            if (!backslash && is_openvpn_space(c)) {
                done = true;
            } else {
                word += c;
            }
            break;
        case double_quoted:
            if (!backslash && c == '"') {
                done = true;
            } else {
                word += c;
            }
            break;
        case single_quoted:
            if (c == '\'') {
                done = true;
            } else {
                word += c;
            }
            break;
        }
        if (done) {
            words.push_back(word);
            word.clear();
            state = between;
        }
        backslash = false;
    }
    if (state == double_quoted || state == single_quoted) {
        return std::nullopt;
    }
    if (state == plain) {
        words.push_back(word);
    }
    return words;
}

std::string written_word(const std::string& word)
{
    const bool bare = !word.empty() && word.find_first_of(" \t\"'\\#;") == std::string::npos;
    if (bare) {
        return word;
    }
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '\\' || c == '"') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace velmo::controller
