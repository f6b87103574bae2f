#pragma once

#include <string>

namespace orvi::platform::detail {

// Narrow text is UTF-8 throughout the program; the system's wide text is
// UTF-16. Invalid sequences become U+FFFD.
std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* text, std::size_t length);
std::string narrow(const std::wstring& text);

} // namespace orvi::platform::detail
