// Struct writes one described record to a stream as shell exports, JSON, TOML or YAML, in the
// format a user chose on the command line.
//
//   tokens t{.Controller = "...", .Proxy = "..."};
//   render::EnvNames names{{"Controller", "OMBRIX_CONTROLLER_TOKEN"}};
//   if (auto st = render::Struct("env", std::cout, parser::Ref(t), names); !st) return st;
//   // export OMBRIX_CONTROLLER_TOKEN=...
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/pkg/config/parser/element.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace ombrix::cli::render {

// The shell variable of a field in exports, by the field's declared name; "-" leaves the field
// out. A field not listed is named by FormatName.
using EnvNames = std::map<std::string, std::string, std::less<>>;

// Formats: "env" (one "export NAME=value" line per scalar field, in field order, named by
// `env_names`),
// "json" (one line, with <, > and & escaped), "toml" and "yaml" (keys of those formats).
// The format is matched exactly; any other fails with "no renderer found for %q".
platform::core::Status Struct(std::string_view format, std::ostream& out, engine::config::parser::Element value,
                              const EnvNames& env_names = {});

// A JSON value as a YAML document, keys and their order as they are.
std::string JSONAsYAML(const json::value& value);

// ProxyToken -> PROXY_TOKEN (with "_"): a separator goes between a lower-case letter and the
// upper-case letter after it, and before an upper-case letter followed by a lower-case one.
std::string FormatName(std::string_view name, std::string_view separator);

}  // namespace ombrix::cli::render
