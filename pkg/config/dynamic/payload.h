// The compressed form of a dynamic configuration that travels from the controllers to the
// proxies: its JSON text, one line, gzip-compressed. RedactSecrets is what a proxy does to
// every configuration it receives, so that no later encoding (logs, the API) shows a session
// secret.
//
//   auto bytes = Marshal(conf);          // controller
//   auto back = Unmarshal(*bytes);       // proxy
//   RedactSecrets(*back);
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/config.h"
#include "platform/core/result.h"

namespace ombrix::config::dynamic {

using Configuration = ::engine::config::dynamic::Configuration;

// What the visible session secret holds once the real one has moved out of it.
inline constexpr std::string_view kSecretMask = "XXXXX";

platform::core::Result<std::string> Marshal(const Configuration& configuration);
platform::core::Result<Configuration> Unmarshal(std::string_view data);

// Moves every OpenID Connect session secret into the field no encoder writes and leaves the
// mask in the visible one.
void RedactSecrets(Configuration& configuration);

}  // namespace ombrix::config::dynamic
