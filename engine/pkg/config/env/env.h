// Environment variables for option records: with the prefix "OMBRIX_", OMBRIX_LOG_LEVEL=DEBUG
// sets the option log.level. Names become flat keys by lower-casing them and turning "_" into
// ".", under a root named after the prefix ("ombrix").
//
//   auto vars = env::FindPrefixedEnvVars(environ_entries, "OMBRIX_", parser::Ref(cfg));
//   if (!vars.empty()) if (auto st = env::Decode(vars, "OMBRIX_", parser::Ref(cfg)); !st) ...
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/element.h"

namespace engine::config::env {

// Entries are "NAME=VALUE" texts as the process environment gives them.
platform::core::Status Decode(const std::vector<std::string>& entries, std::string_view prefix,
                              parser::Element element);

// The entries that begin (letter case included) with the prefix followed by the upper-cased
// name of one of the record's top-level fields; an entry is listed once per such field.
std::vector<std::string> FindPrefixedEnvVars(const std::vector<std::string>& entries, std::string_view prefix,
                                             parser::Element element);

}  // namespace engine::config::env
