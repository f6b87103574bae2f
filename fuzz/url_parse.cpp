// url::parse on any text: no crash, linear, and the same result as the
// regular expression that states its rules (on short texts).
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include <boost/lexical_cast.hpp>

#include "shared/connection/http/url.hpp"
#include "tests/support/url_reference.hpp"

namespace {

using orvi::connection::http::url;

using orvi::test::parse_url_with_expression;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const url parsed = url::parse(text);
    const std::string written = parsed.to_string();
    if (parsed.valid() && parsed.path.front() != '/') {
        __builtin_trap();
    }
    if (size <= 128) {
        const url expected = parse_url_with_expression(text);
        if (parsed.scheme != expected.scheme || parsed.host != expected.host || parsed.port != expected.port ||
            parsed.path != expected.path) {
            __builtin_trap();
        }
    }
    return 0;
}
