// Configuration files of any of the three formats as a JSON document, for requests that carry
// configurations as JSON: ".json", ".toml", ".yaml" or ".yml" (exact letter case).
//
//   auto doc = omctl::ReadDocument("static.toml");   // a boost::json::value
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "platform/core/result.h"

namespace ombrix::cmd::omctl {

platform::core::Result<boost::json::value> ReadDocument(const std::string& path);
platform::core::Result<boost::json::value> ParseDocument(std::string_view content, std::string_view extension);

}  // namespace ombrix::cmd::omctl
