#pragma once

#include <string>

namespace orvi::auxiliary {

// Standard base64 with padding; the bytes are taken as they are.
std::string base64_encode(const std::string& data);

// The bytes that a base64 text encodes, without the NUL bytes at its end.
// Throws boost::archive::iterators::dataflow_exception for any character
// outside the alphabet and "=" (blanks and line breaks included).
std::string base64_decode(const std::string& text);

} // namespace orvi::auxiliary
