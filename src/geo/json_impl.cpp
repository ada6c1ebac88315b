// Boost.JSON, compiled once here instead of linking its library.
#include <boost/json/src.hpp>
