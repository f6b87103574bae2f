#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orvi::auxiliary {

// Text of length characters drawn uniformly from 0-9, A-Z and a-z with the
// cryptographic random source. Throws std::runtime_error when the source fails.
std::string random_string(std::size_t length);

namespace detail {

// Fills the buffer with random bytes.
using byte_source = std::function<void(unsigned char*, std::size_t)>;

// random_string over the given source of bytes.
std::string random_string(std::size_t length, const byte_source& source);

} // namespace detail

} // namespace orvi::auxiliary
