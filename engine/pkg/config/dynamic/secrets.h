// Masks the secrets of a dynamic configuration, for a copy that is about to be written to a
// log: TLS certificates and keys are removed; user entries of the basic and digest
// authentications, client keys, session secrets, the values of configured headers (which
// often carry tokens or API keys) and passwords in URLs become "xxxx". The names and shape of
// everything stay, so the dump still shows what the provider sent.
//
//   dynamic::Configuration copy = conf;
//   dynamic::MaskSecrets(copy);
//   logger.Debugf("Configuration received: {}", parser::MarshalJSON(copy));
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/config.h"

namespace engine::config::dynamic {

inline constexpr std::string_view kMaskedSecret = "xxxx";

void MaskSecrets(Configuration& conf);

// `url` with the password of its user information, if any, replaced by "xxxx".
std::string MaskURLPassword(std::string_view url);

}  // namespace engine::config::dynamic
