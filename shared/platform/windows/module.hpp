#pragma once

#include <string>

namespace orvi::platform::detail {

// Full path of the running executable; throws boost::system::system_error.
std::wstring executable_path();

} // namespace orvi::platform::detail
