#include "vpn_client/controller/profile_check.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace velmo::controller {

namespace {

// OpenVPN reads a configuration in pieces of 255 bytes: the rest of a longer
// line would be read as a line of its own.
constexpr std::size_t longest_line = 255;

const char* const runs_a_program = "runs a program";
const char* const loads_code = "loads code";
const char* const names_a_file = "reads or writes a file named by path";
const char* const opens_management = "opens a management interface";
const char* const leaves = "leaves for the background or its output";

struct refused_directive {
    const char* name;
    const char* reason;
};

const refused_directive refused_directives[] = {
    {"up", runs_a_program},
    {"down", runs_a_program},
    {"route-up", runs_a_program},
    {"route-pre-down", runs_a_program},
    {"ipchange", runs_a_program},
    {"tls-verify", runs_a_program},
    {"auth-user-pass-verify", runs_a_program},
    {"learn-address", runs_a_program},
    {"client-connect", runs_a_program},
    {"client-disconnect", runs_a_program},
    {"client-crresponse", runs_a_program},
    {"tls-crypt-v2-verify", runs_a_program},
    {"iproute", runs_a_program},
    {"dns-updown", runs_a_program},
    {"win-sys", runs_a_program},
    {"plugin", loads_code},
    {"engine", loads_code},
    {"providers", loads_code},
    {"pkcs11-providers", loads_code},
    {"log", names_a_file},
    {"log-append", names_a_file},
    {"status", names_a_file},
    {"writepid", names_a_file},
    {"cd", names_a_file},
    {"chroot", names_a_file},
    {"config", names_a_file},
    {"tmp-dir", names_a_file},
    {"client-config-dir", names_a_file},
    {"ifconfig-pool-persist", names_a_file},
    {"replay-persist", names_a_file},
    {"tls-export-cert", names_a_file},
    {"capath", names_a_file},
    {"auth-gen-token-secret", names_a_file},
    {"port-share", names_a_file},
    {"dev-node", names_a_file},
    {"genkey", names_a_file},
    {"daemon", leaves},
    {"inetd", leaves},
    {"syslog", leaves},
};

// Key material and secrets: inline blocks only.
const char* const inline_only[] = {"ca",        "cert",         "key",    "extra-certs",
                                   "tls-auth",  "tls-crypt",    "tls-crypt-v2", "secret",
                                   "pkcs12",    "crl-verify",   "http-proxy-user-pass",
                                   "auth-user-pass", "askpass"};

const char* const inline_blocks[] = {"ca",       "cert",      "key",          "extra-certs", "dh",
                                     "tls-auth", "tls-crypt", "tls-crypt-v2", "secret",      "pkcs12",
                                     "crl-verify", "http-proxy-user-pass", "auth-user-pass",
                                     "peer-fingerprint", "connection"};

const char* const inline_argument = "[inline]";

template <typename Table>
bool listed(const Table& table, const std::string& name)
{
    return std::any_of(std::begin(table), std::end(table), [&](const char* entry) { return name == entry; });
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower(std::string text)
{
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The words of one line as OpenVPN splits them: blanks separate, double
// quotes and single quotes group, a backslash outside single quotes takes the
// next character as it is, '#' or ';' where a word would start ends the line.
std::vector<std::string> words_of(const std::string& line)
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
            if (is_space(c)) {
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
            if (!backslash && is_space(c)) {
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
    if (state != between) {
        words.push_back(word);
    }
    return words;
}

std::string without_double_dash(const std::string& word)
{
    return word.size() >= 3 && word.compare(0, 2, "--") == 0 ? word.substr(2) : word;
}

// Decimal digits only and no more than the limit.
bool at_most(const std::string& value, unsigned limit)
{
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto first = value.find_first_not_of('0');
    if (first == std::string::npos) {
        return true;
    }
    return value.size() - first == 1 && static_cast<unsigned>(value[first] - '0') <= limit;
}

// Why OpenVPN must not get this directive; nothing when it may.
std::optional<profile_fault> refused(std::vector<std::string> words)
{
    // "setenv opt X ..." is directive X to OpenVPN.
    while (words.size() >= 2 && lower(words[0]) == "setenv" && lower(words[1]) == "opt") {
        words.erase(words.begin(), words.begin() + 2);
        if (!words.empty()) {
            words[0] = without_double_dash(words[0]);
        }
    }
    if (words.empty()) {
        return std::nullopt;
    }
    const auto name = lower(words[0]);
    const auto argument = [&](std::size_t n) { return n < words.size() ? words[n] : std::string(); };
    const auto fault = [&](const std::string& reason) { return profile_fault{0, words[0], reason}; };
    for (const auto& entry : refused_directives) {
        if (name == entry.name) {
            return fault(entry.reason);
        }
    }
    if (name.compare(0, 10, "management") == 0) {
        return fault(opens_management);
    }
    if (name == "script-security" && words.size() > 1 && !at_most(argument(1), 1)) {
        return fault("lets OpenVPN run programs");
    }
    if (name == "verb" && words.size() > 1 && !at_most(argument(1), 4)) {
        return fault("logs keys and proxy credentials above 4");
    }
    if (listed(inline_only, name) && words.size() > 1 && argument(1) != inline_argument) {
        return fault(names_a_file);
    }
    if (name == "dh" && words.size() > 1 && argument(1) != "none" && argument(1) != inline_argument) {
        return fault(names_a_file);
    }
    if ((name == "http-proxy" || name == "socks-proxy") && words.size() > 3) {
        const auto third = argument(3);
        const bool no_file = third == inline_argument || (name == "http-proxy" && (third == "auto" || third == "auto-nct"));
        if (!no_file) {
            return fault(names_a_file);
        }
    }
    if (name.size() > 1 && name.front() == '<') {
        return fault("is not an inline block");
    }
    return std::nullopt;
}

// The lines of a text, one at a time, counted from first.
class line_reader {
public:
    line_reader(const std::string& text, std::size_t first) : text_(text), number_(first - 1) {}

    bool next(std::string& line)
    {
        if (at_ > text_.size()) {
            return false;
        }
        const auto end = text_.find('\n', at_);
        line = text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
        at_ = end == std::string::npos ? text_.size() + 1 : end + 1;
        ++number_;
        return true;
    }

    std::size_t number() const { return number_; }

private:
    const std::string& text_;
    std::size_t at_ = 0;
    std::size_t number_;
};

// A line OpenVPN would read differently from this check.
std::optional<profile_fault> unreadable(const std::string& line, std::size_t number)
{
    if (line.size() > longest_line) {
        return profile_fault{number, line.substr(0, 32), "line longer than 255 bytes"};
    }
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\r') || byte == 0x7f) {
            return profile_fault{number, line.substr(0, 32), "control character"};
        }
    }
    return std::nullopt;
}

std::optional<profile_fault> check_text(const std::string& text, std::size_t first, bool in_connection)
{
    line_reader lines(text, first);
    std::string line;
    while (lines.next(line)) {
        if (auto fault = unreadable(line, lines.number())) {
            return fault;
        }
        if (first == 1 && lines.number() == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);
        }
        auto words = words_of(line);
        if (words.empty()) {
            continue;
        }
        words[0] = without_double_dash(words[0]);
        const auto& word = words[0];
        if (words.size() == 1 && word.size() > 2 && word.front() == '<' && word.back() == '>') {
            const auto name = word.substr(1, word.size() - 2);
            const auto start = lines.number();
            if (!listed(inline_blocks, lower(name)) || (in_connection && lower(name) == "connection")) {
                return profile_fault{start, word, "inline block not allowed"};
            }
            // OpenVPN ends the block at the first line that starts with the
            // closing tag after its blanks.
            const auto closing = "</" + name + ">";
            std::string content;
            bool closed = false;
            while (!closed && lines.next(line)) {
                if (auto fault = unreadable(line, lines.number())) {
                    return fault;
                }
                const auto first_word = std::find_if_not(line.begin(), line.end(), is_space);
                closed = line.compare(static_cast<std::size_t>(first_word - line.begin()), closing.size(), closing) == 0;
                if (!closed) {
                    content += line + "\n";
                }
            }
            if (!closed) {
                return profile_fault{start, word, "inline block not closed"};
            }
            if (lower(name) == "connection") {
                if (auto fault = check_text(content, start + 1, true)) {
                    return fault;
                }
            }
            continue;
        }
        if (auto fault = refused(words)) {
            fault->line = lines.number();
            return fault;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<profile_fault> check_profile(const std::string& profile)
{
    return check_text(profile, 1, false);
}

} // namespace velmo::controller
