// Merging: the latest configuration of every provider becomes one dynamic configuration whose
// items are keyed by qualified name (name@provider); then the entry-point models apply.
//
//   dynamic::Configuration merged = MergeConfiguration(configs, {"web", "websecure"});
//   merged = ApplyModel(std::move(merged));
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"

namespace engine::server {

// Every provider's items under name@provider, certificates pooled, and the TLS store and
// options named "default" kept under their plain name (dropped when several providers define
// them; built-in empty options when none does). HTTP routers without entry points get
// `default_entry_points`. All four sections of the result are present.
config::dynamic::Configuration MergeConfiguration(const config::dynamic::Configurations& configurations,
                                                  const std::vector<std::string>& default_entry_points);

// Applies the models named "<entry point>@internal" to the HTTP routers on that entry point.
config::dynamic::Configuration ApplyModel(config::dynamic::Configuration cfg);

}  // namespace engine::server
