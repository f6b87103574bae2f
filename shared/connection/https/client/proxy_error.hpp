#pragma once

#include <boost/system/error_code.hpp>

namespace orvi::connection::https::client {

// Category of a proxy that refused to open a tunnel; the value is the HTTP
// status of its answer.
const boost::system::error_category& proxy_category();

boost::system::error_code make_proxy_error(unsigned status);

} // namespace orvi::connection::https::client
