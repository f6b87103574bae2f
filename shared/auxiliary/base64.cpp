#include "shared/auxiliary/base64.hpp"

#include <algorithm>
#include <iterator>

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/dataflow_exception.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace orvi::auxiliary {

namespace iterators = boost::archive::iterators;

namespace {

bool in_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

} // namespace

std::string base64_encode(const std::string& data)
{
    using encoder = iterators::base64_from_binary<iterators::transform_width<std::string::const_iterator, 6, 8>>;
    // Comparing with the end lets the iterator fill the last group with zero bits.
    std::string text(encoder(data.begin()), encoder(data.end()));
    text.append((3 - data.size() % 3) % 3, '=');
    return text;
}

std::string base64_decode(const std::string& text)
{
    using decoder = iterators::transform_width<iterators::binary_from_base64<std::string::const_iterator>, 8, 6>;
    if (!std::all_of(text.begin(), text.end(), in_alphabet)) {
        throw iterators::dataflow_exception(iterators::dataflow_exception::invalid_base64_character);
    }
    // Only whole bytes, so the iterator never reads past the end; the bits
    // left over are dropped.
    const std::size_t bytes = text.size() * 6 / 8;
    std::string data;
    data.reserve(bytes);
    std::copy_n(decoder(text.begin()), bytes, std::back_inserter(data));
    data.erase(data.find_last_not_of('\0') + 1);
    return data;
}

} // namespace orvi::auxiliary
