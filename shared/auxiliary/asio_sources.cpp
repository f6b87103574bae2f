// Asio's compiled parts, built once here instead of inline in every source
// that uses Asio (the project sets BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
