// Beast's compiled parts, built once here instead of inline in every source
// that uses Beast (the project sets BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/beast/src.hpp>
