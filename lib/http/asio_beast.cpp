// Boost.Beast is compiled once, here, for the whole program (Asio is in
// lib/asio).
#include <boost/beast/src.hpp>
