// HashConfiguration: a structural hash of a dynamic configuration, for providers that rebuild
// their whole configuration on every change and must not send it again when nothing changed.
//
//   if (const auto h = provider::HashConfiguration(conf); h != last) { send(conf); last = h; }
#pragma once

#include <cstdint>

#include "engine/pkg/config/dynamic/config.h"

namespace engine::provider {

// 64-bit FNV-1a over the configuration's JSON form, whose maps are written in key order, so
// equal configurations hash equal whatever order their maps were filled in.
uint64_t HashConfiguration(const config::dynamic::Configuration& conf);

}  // namespace engine::provider
