// Command-line flags for option records: "--api.insecure", "-entryPoints.web.address=:80",
// "--log.level DEBUG" name a setting by its dotted field path, and decode through the node
// tree under the root "drovane". Encode lists a record's flags with descriptions and defaults
// for help.
//
//   static_config::Configuration cfg;
//   if (auto st = flag::Decode(args, parser::Ref(cfg)); !st) return st;
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/encoder.h"

namespace engine::config::flag {

// Parse, then parser::Decode with the root "drovane" and no filters.
platform::core::Status Decode(const std::vector<std::string>& args, parser::Element element);

// The flat configuration keys ("drovane.api.insecure") and values the arguments give. Parsing
// stops at the first argument that is not a flag, or after "--"; the rest is left unread.
platform::core::Result<std::map<std::string, std::string>> Parse(const std::vector<std::string>& args,
                                                                 parser::Element element);

// The record's flags, sorted by name, with their descriptions and current values as defaults.
platform::core::Result<std::vector<parser::Flat>> Encode(parser::Element element);

}  // namespace engine::config::flag
