// Asio's compiled parts, built once for the whole program (every source is
// compiled with BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
