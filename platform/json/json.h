// The one way our code includes Boost.JSON (compiled once in this package).
#pragma once

#include <boost/json.hpp>

namespace json = boost::json;
