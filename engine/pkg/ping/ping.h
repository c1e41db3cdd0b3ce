// Handler: the static configuration's "ping" section: the entry point that "ping@internal"
// (the health probe of the proxy itself) is routed on, unless the user routes it. A plain
// record, so the static configuration's includers parse no HTTP; the handler that answers
// the probes is NewHandler (ping/handler.h).
//
//   ping::Handler settings;
//   settings.SetDefaults();                  // EntryPoint "drovane"
#pragma once

#include <string>

#include "engine/pkg/config/parser/field.h"

namespace engine::ping {

struct Handler {
  std::string EntryPoint{};
  bool ManualRouting = false;

  void SetDefaults();

  bool operator==(const Handler&) const = default;
};

const config::parser::TypeInfo& DescribeType(const Handler*);

}  // namespace engine::ping
