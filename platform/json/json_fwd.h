// Boost.JSON's types declared ahead, for headers that name them only by reference or pointer:
// the whole of Boost.JSON (platform/json/json.h) adds about 80 MB and 2 CPU-s to every unit that
// parses it. A unit that builds, reads or copies a value includes json.h itself.
#pragma once

#include <boost/json/fwd.hpp>

namespace json = boost::json;
