// Asio's TLS parts, built once (see asio_sources.cpp).
#include <boost/asio/ssl/impl/src.hpp>
