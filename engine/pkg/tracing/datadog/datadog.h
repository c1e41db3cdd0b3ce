// The Datadog tracing backend: traces go to the Datadog agent's trace API ("/v0.3/traces",
// JSON); trace context travels in the "x-datadog-*" headers or the configured ones.
//
//   datadog::Config cfg;
//   cfg.SetDefaults();   // agent at localhost:8126
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::tracing::datadog {

struct Config final : Backend {
  std::string LocalAgentHostPort;
  std::string GlobalTag;
  bool Debug = false;
  bool PrioritySampling = false;
  std::string TraceIDHeaderName;
  std::string ParentIDHeaderName;
  std::string SamplingPriorityHeaderName;
  std::string BagagePrefixHeaderName;

  void SetDefaults();
  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.LocalAgentHostPort == b.LocalAgentHostPort && a.GlobalTag == b.GlobalTag && a.Debug == b.Debug &&
           a.PrioritySampling == b.PrioritySampling && a.TraceIDHeaderName == b.TraceIDHeaderName &&
           a.ParentIDHeaderName == b.ParentIDHeaderName &&
           a.SamplingPriorityHeaderName == b.SamplingPriorityHeaderName &&
           a.BagagePrefixHeaderName == b.BagagePrefixHeaderName;
  }
};

// The agent's payload: a list of traces, each a list of spans.
std::string EncodeTraces(const std::vector<platform::tracing::SpanData>& spans);

const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::datadog
