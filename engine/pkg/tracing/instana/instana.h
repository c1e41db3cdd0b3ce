// The Instana tracing backend: spans are posted as Instana SDK spans to the host agent;
// trace context travels in the "X-Instana-T", "X-Instana-S" and "X-Instana-L" headers.
//
//   instana::Config cfg;
//   cfg.SetDefaults();   // agent port 42699, log level info
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::log {
enum class Level : int;
}  // namespace engine::log

namespace engine::tracing::instana {

struct Config final : Backend {
  std::string LocalAgentHost;
  int LocalAgentPort = 0;
  std::string LogLevel;

  void SetDefaults();
  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.LocalAgentHost == b.LocalAgentHost && a.LocalAgentPort == b.LocalAgentPort && a.LogLevel == b.LogLevel;
  }
};

// "error", "warn" and "debug" map to their levels; anything else is info.
log::Level TracerLogLevel(const std::string& level);
std::string EncodeSpans(const std::vector<platform::tracing::SpanData>& spans);

const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::instana
