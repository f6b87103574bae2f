/*
 * Serializes a response into out, replacing what it held: the status line, each field as it
 * stands, a blank line and then the body.
 */
#include "shared/connection/https/server/answer_bytes.hpp"

#include <charconv>
#include <cstddef>

namespace orvi::connection::https::server {

void answer_bytes(const boost::beast::http::response<boost::beast::http::string_body>& answer, std::string& out)
{
    const auto add = [&out](boost::beast::string_view text) { out.append(text.data(), text.size()); };
    out.clear();
    add("HTTP/");
    // Version 11 gives "1.1"; the % 10 on each part keeps every part to a single digit.
    out += static_cast<char>('0' + answer.version() / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + answer.version() % 10);
    out += ' ';
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof(digits), answer.result_int()).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    out += ' ';
    add(answer.reason());
    add("\r\n");
    // Fields are written in their stored order, so duplicates are kept as they are.
    for (const auto& field : answer) {
        add(field.name_string());
        add(": ");
        add(field.value());
        add("\r\n");
    }
    add("\r\n");
    out += answer.body();
}

} // namespace orvi::connection::https::server
