#include "shared/platform/command_line.hpp"

namespace orvi::platform {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::vector<std::string> split_command_line(const std::string& command_line)
{
    std::vector<std::string> words;
    const std::size_t size = command_line.size();
    std::size_t i = 0;

    // The program name: quotes only group.
    std::string program;
    bool quoted = false;
    for (; i < size; ++i) {
        const char c = command_line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && is_blank(c)) {
            break;
        } else {
            program += c;
        }
    }
    words.push_back(program);

    for (;;) {
        while (i < size && is_blank(command_line[i])) {
            ++i;
        }
        if (i >= size) {
            break;
        }
        std::string word;
        quoted = false;
        while (i < size) {
            const char c = command_line[i];
            if (!quoted && is_blank(c)) {
                break;
            }
            if (c == '\\') {
                std::size_t backslashes = 0;
                while (i < size && command_line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                if (i < size && command_line[i] == '"') {
                    word.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < size && command_line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            word += c;
            ++i;
        }
        words.push_back(word);
    }
    return words;
}

std::string quote_command_line_argument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string result = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            result.append(backslashes * 2 + 1, '\\');
        } else {
            result.append(backslashes, '\\');
        }
        backslashes = 0;
        result += c;
    }
    result.append(backslashes * 2, '\\');
    result += '"';
    return result;
}

} // namespace orvi::platform
