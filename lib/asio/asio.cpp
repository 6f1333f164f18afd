// Boost.Asio is compiled once, here, for the whole program: the HTTP core and
// the database's event-loop connections share it.
#include <boost/asio/impl/src.hpp>
