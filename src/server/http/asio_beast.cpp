// The compiled parts of Boost.Asio's TLS and of Boost.Beast, built once here instead of in every
// file that includes them (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
// The rest of Asio is built in core/asio.cpp.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
