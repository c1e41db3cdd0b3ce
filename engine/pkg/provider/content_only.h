// CheckContentOnly: certificates, keys and CA files of a dynamic configuration that reached us
// from a remote source (a REST request, a key-value store) must be PEM content. A value that
// is not would be read later as a local file path, so a remote client could make the proxy load
// (and serve) any file it can read; such a configuration is refused whole.
//
//   if (auto st = provider::CheckContentOnly(conf); !st) reject(st.error());
#pragma once

#include "engine/pkg/config/dynamic/config.h"
#include "platform/core/result.h"

namespace engine::provider {

// Fails with the first value that is not PEM content, naming where it is, for example
// "tls certificate 2: certFile must be PEM content, not a file name".
platform::core::Status CheckContentOnly(const config::dynamic::Configuration& conf);

}  // namespace engine::provider
