/*
 * Builds the debug access line for an answered request and logs it under a limit on repeats.
 * access_line writes every part into one thread_local string, using three helpers: add appends raw
 * text, add_quoted appends escaped text and add_number appends decimal digits. log_access keys the
 * record by its status and hands log_repeated a lambda, so the line is built only when the record
 * is kept.
 */
#include "shared/connection/https/server/access_line.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/log/trivial.hpp>

#include "shared/logging/quoted.hpp"
#include "shared/logging/repeat_limit.hpp"

namespace orvi::connection::https::server {

namespace {

void add(std::string& out, boost::beast::string_view text)
{
    out.append(text.data(), text.size());
}

void add_quoted(std::string& out, boost::beast::string_view text)
{
    logging::append_quoted(out, {text.data(), text.size()});
}

void add_number(std::string& out, std::uint64_t value)
{
    char digits[24];
    // A 64-bit value has at most 20 decimal digits, so 24 chars always hold it and ptr marks the
    // end of the digits.
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// The body's size as the answer states it (a shared body is not in the
// answer), else the body held.
std::uint64_t body_size(const access_response& response)
{
    const auto length = response[boost::beast::http::field::content_length];
    std::uint64_t size = 0;
    const auto end = length.data() + length.size();
    // The header counts only if from_chars reads all of it: "120" gives 120, while "12x" stops
    // short of end and falls back to the body's size.
    if (!length.empty() && std::from_chars(length.data(), end, size).ptr == end) {
        return size;
    }
    return response.body().size();
}

} // namespace

const std::string& access_line(const access_request& request, const access_response& response)
{
    namespace http = boost::beast::http;
    // Kept between requests: its room is reused.
    thread_local std::string line;
    // Clearing keeps the capacity, so the reference returned by one call stays valid only until
    // this thread calls again.
    line.clear();
    add(line, "[server_https_session] \"");
    add(line, request.method() == http::verb::unknown ? boost::beast::string_view("<unknown>")
                                                      : request.method_string());
    line += ' ';
    add_quoted(line, request.target());
    add(line, " HTTP/");
    // The version is stored as major times ten plus minor: 11 gives "1.1".
    add_number(line, request.version() / 10);
    line += '.';
    add_number(line, request.version() % 10);
    add(line, "\" '");
    add_quoted(line, request[http::field::content_type]);
    add(line, "' '");
    add_quoted(line, request[http::field::accept]);
    add(line, "' ");
    add_number(line, response.result_int());
    line += ' ';
    add(line, http::obsolete_reason(response.result()));
    line += ' ';
    add_number(line, body_size(response));
    add(line, " \"");
    add_quoted(line, request[http::field::user_agent]);
    line += '"';
    return line;
}

void log_access(const access_request& request, const access_response& response)
{
    char kind[24] = "access ";
    // "access " fills 7 chars, so the digits go right after it: status 404 gives the key "access
    // 404", and each status is limited on its own.
    const auto end = std::to_chars(kind + 7, kind + sizeof(kind), response.result_int()).ptr;
    logging::log_repeated(boost::log::trivial::debug, std::string_view(kind, static_cast<std::size_t>(end - kind)),
                          [&]() -> const std::string& { return access_line(request, response); });
}

} // namespace orvi::connection::https::server
