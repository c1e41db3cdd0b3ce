// Container labels (and the label-like tags and annotations providers gather) into a new
// dynamic configuration: only keys below "drovane.http", "drovane.tcp" and "drovane.udp" take
// part; the servers of a load balancer are addressed as one record "server".
//
//   auto cfg = label::DecodeConfiguration({{"drovane.http.routers.web.rule", "Host(`a`)"}});
//   if (!cfg) return Failure(cfg.error());
#pragma once

#include <map>
#include <string>

#include "engine/pkg/config/dynamic/config.h"

namespace engine::config::label {

// The HTTP, TCP and UDP sections are present (and empty when no label names them, with no
// defaults applied to them); the TLS section stays absent.
platform::core::Result<dynamic::Configuration> DecodeConfiguration(const std::map<std::string, std::string>& labels);

}  // namespace engine::config::label
