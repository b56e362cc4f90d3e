// The compiled part of Boost.Asio, built once here instead of in every file that includes it
// (BOOST_ASIO_SEPARATE_COMPILATION). Its TLS part and Beast are built in http/asio_beast.cpp.
#include <boost/asio/impl/src.hpp>
