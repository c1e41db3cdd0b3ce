// NewClientFromStaticConfig: the container-engine client the cluster's own Docker work uses
// (Swarm network discovery), made from the Docker provider section of the static
// configuration: its endpoint, and its TLS files when it has a "tls" section.
//
//   auto engine = docker::NewClientFromStaticConfig(cfg);
//   if (!engine) return engine.error();
#pragma once

#include <memory>

#include "pkg/config/static/static.h"
#include "platform/core/result.h"
#include "platform/docker/client.h"

namespace ombrix::docker {

// The local daemon's socket when the configuration has no Docker provider section.
platform::core::Result<std::shared_ptr<platform::docker::Client>> NewClientFromStaticConfig(
    const config::static_::Config& cfg);

}  // namespace ombrix::docker
