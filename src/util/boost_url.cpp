// Boost.URL has no compiled library in Debian's package: its sources are built here, once for
// the whole program.
#include <boost/url/src.hpp>
