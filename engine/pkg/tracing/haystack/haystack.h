// The Haystack tracing backend: spans are dispatched one by one over gRPC to the Haystack
// agent ("haystack.agent.api.SpanAgent/dispatch", protobuf spans), through a queue of at most
// 1000 spans, with a 3 s time-out per call; trace context travels in "Trace-ID", "Span-ID",
// "Parent-ID" and "Baggage-" headers, or in the configured ones.
//
//   haystack::Config cfg;
//   cfg.SetDefaults();   // agent at 127.0.0.1:35000
#pragma once

#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::tracing::haystack {

struct Config final : Backend {
  std::string LocalAgentHost;
  int LocalAgentPort = 0;
  std::string GlobalTag;
  std::string TraceIDHeaderName;
  std::string ParentIDHeaderName;
  std::string SpanIDHeaderName;
  std::string BaggagePrefixHeaderName;

  void SetDefaults();
  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.LocalAgentHost == b.LocalAgentHost && a.LocalAgentPort == b.LocalAgentPort && a.GlobalTag == b.GlobalTag &&
           a.TraceIDHeaderName == b.TraceIDHeaderName && a.ParentIDHeaderName == b.ParentIDHeaderName &&
           a.SpanIDHeaderName == b.SpanIDHeaderName && a.BaggagePrefixHeaderName == b.BaggagePrefixHeaderName;
  }
};

inline constexpr std::string_view kDispatchMethod = "/haystack.agent.api.SpanAgent/dispatch";

// The protobuf encoding of a Haystack span.
std::string EncodeSpan(const platform::tracing::SpanData& span);
// The agent address the settings give: an empty host is the local host, a port of 0 or below
// is 35000.
std::string AgentAddress(const Config& cfg);

const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::haystack
