#include "vpn_client/controller/profile_reader.hpp"

#include <algorithm>

#include "vpn_client/controller/profile_words.hpp"

namespace velmo::controller {

namespace {

// A name quoted in a fault is a prefix: names on the list are short.
constexpr std::size_t longest_quoted_name = 64;

const char* const not_closed = "inline block not closed";
const std::string connection_end = "</connection>";

profile_fault fault_at(std::size_t line, const std::string& name, std::string reason)
{
    return profile_fault{line, name.substr(0, longest_quoted_name), std::move(reason)};
}

// The directive a line is to OpenVPN, by its name; "setenv" for "setenv opt"
// alone.
std::string directive_name(const std::vector<std::string>& words)
{
    const auto directive = directive_words(words);
    return directive.empty() ? words.front() : directive.front();
}

// The lines of a text, one at a time, without their line ends (LF or CR LF).
class line_reader {
public:
    explicit line_reader(const std::string& text) : text_(text) {}

    bool next(std::string& line)
    {
        if (at_ >= text_.size()) {
            return false;
        }
        const auto end = text_.find('\n', at_);
        line = text_.substr(at_, end == std::string::npos ? std::string::npos : end - at_);
        at_ = end == std::string::npos ? text_.size() : end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ++number_;
        return true;
    }

    std::size_t number() const { return number_; }

private:
    const std::string& text_;
    std::size_t at_ = 0;
    std::size_t number_ = 0;
};

// Why OpenVPN would read this line otherwise than this reader does, or
// differently from what velmod writes: a control character (a CR too, but
// at the line end) or a line longer than OpenVPN reads.
std::optional<std::string> unreadable(const std::string& line)
{
    if (line.size() + 1 > longest_openvpn_line) {
        return std::string("line longer than ") + std::to_string(longest_openvpn_line - 1) + " bytes";
    }
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            return std::string("control character");
        }
    }
    return std::nullopt;
}

// The first word of a line for a fault: from its first character that is not
// a blank or a quote to the next blank, quote or control character.
std::string first_word(const std::string& line)
{
    const auto ends_word = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '#' || c == ';';
    };
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t' || line[start] == '"' ||
                                   line[start] == '\'')) {
        ++start;
    }
    std::size_t end = start;
    while (end < line.size() && end - start < longest_quoted_name + 2 && !ends_word(line[end])) {
        ++end;
    }
    return without_double_dash(line.substr(start, end - start));
}

class reader {
public:
    // ours: velmod's management directive, accepted at the top only.
    reader(const std::string& text, const std::vector<std::string>* ours) : lines_(text), ours_(ours) {}

    std::optional<profile_fault> read(openvpn_profile& profile)
    {
        std::string line;
        while (lines_.next(line)) {
            if (lines_.number() == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
                line.erase(0, 3);
            }
            if (auto fault = read_line(line, false, profile.items, &profile.management)) {
                return fault;
            }
        }
        return std::nullopt;
    }

private:
    std::optional<profile_fault> read_line(const std::string& line, bool in_connection,
                                           std::vector<profile_item>& items, std::vector<std::string>* management)
    {
        const auto number = lines_.number();
        if (auto reason = unreadable(line)) {
            return fault_at(number, first_word(line), *reason);
        }
        auto words = words_of(line);
        if (!words) {
            return fault_at(number, first_word(line), "quote not closed");
        }
        if (words->empty()) {
            return std::nullopt;
        }
        (*words)[0] = without_double_dash((*words)[0]);
        const auto& first = words->front();
        if (words->size() == 1 && first.size() > 2 && first.front() == '<' && first.back() == '>') {
            return read_block(first.substr(1, first.size() - 2), in_connection, items);
        }
        if (management && ours_ && !ours_->empty() && *words == *ours_ && management->empty()) {
            *management = *words;
            return std::nullopt;
        }
        if (management && !management->empty()) {
            return fault_at(number, directive_name(*words), "follows the management directive");
        }
        if (auto reason = directive_refusal(*words, in_connection)) {
            return fault_at(number, directive_name(*words), *reason);
        }
        items.push_back(profile_item{number, std::move(*words), std::nullopt, {}});
        return std::nullopt;
    }

    // OpenVPN ends a block at the first line that starts with its closing tag
    // after blanks, and reads nothing after the tag on that line.
    std::optional<profile_fault> read_block(const std::string& name, bool in_connection,
                                            std::vector<profile_item>& items)
    {
        const auto start = lines_.number();
        const auto tag = "<" + name + ">";
        if (auto reason = inline_block_refusal(name, in_connection)) {
            return fault_at(start, tag, *reason);
        }
        profile_item block{start, {name}, std::string(), {}};
        const bool connection = name == "connection";
        const auto closing = "</" + name + ">";
        std::string line;
        while (lines_.next(line)) {
            const auto content_start = std::find_if_not(line.begin(), line.end(), is_openvpn_space) - line.begin();
            // OpenVPN reads a <connection> block to its closing tag first,
            // whatever a block in it holds: the inner block ends there
            // unclosed.
            if (in_connection &&
                line.compare(static_cast<std::size_t>(content_start), connection_end.size(), connection_end) == 0) {
                return fault_at(start, tag, not_closed);
            }
            if (line.compare(static_cast<std::size_t>(content_start), closing.size(), closing) == 0) {
                if (connection) {
                    block.content.reset();
                }
                items.push_back(std::move(block));
                return std::nullopt;
            }
            if (connection) {
                if (auto fault = read_line(line, true, block.items, nullptr)) {
                    return fault;
                }
                continue;
            }
            // The block's content is never quoted: its tag names the line.
            if (auto reason = unreadable(line)) {
                return fault_at(lines_.number(), tag, *reason);
            }
            *block.content += line + "\n";
        }
        return fault_at(start, tag, not_closed);
    }

    line_reader lines_;
    const std::vector<std::string>* ours_;
};

} // namespace

std::optional<profile_fault> read_profile_text(const std::string& text, const std::vector<std::string>* ours,
                                               openvpn_profile& profile)
{
    return reader(text, ours).read(profile);
}

std::variant<openvpn_profile, profile_fault> read_profile(const std::string& text)
{
    openvpn_profile profile;
    if (auto fault = read_profile_text(text, nullptr, profile)) {
        return *fault;
    }
    return profile;
}

} // namespace velmo::controller
