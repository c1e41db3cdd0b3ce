// The Jaeger tracing backend: spans go to the Jaeger agent over UDP (Thrift compact
// "emitBatch"), or to a collector over HTTP (Thrift binary batches) when a collector endpoint
// is set; trace context travels in "uber-trace-id" headers, or in B3 headers.
//
//   jaeger::Config cfg;
//   cfg.SetDefaults();
//   auto tr = tracing::NewTracing("drovane", 0, cfg);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::tracing::jaeger {

struct Collector {
  std::string Endpoint;
  std::string User;
  std::string Password;
  void SetDefaults() {}
  friend bool operator==(const Collector&, const Collector&) = default;
};

struct Config final : Backend {
  std::string SamplingServerURL;
  std::string SamplingType;
  double SamplingParam = 0;
  std::string LocalAgentHostPort;
  bool Gen128Bit = false;
  std::string Propagation;
  std::string TraceContextHeaderName;
  std::optional<jaeger::Collector> Collector;

  void SetDefaults();
  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.SamplingServerURL == b.SamplingServerURL && a.SamplingType == b.SamplingType &&
           a.SamplingParam == b.SamplingParam && a.LocalAgentHostPort == b.LocalAgentHostPort &&
           a.Gen128Bit == b.Gen128Bit && a.Propagation == b.Propagation &&
           a.TraceContextHeaderName == b.TraceContextHeaderName && a.Collector == b.Collector;
  }
};

// The Thrift encodings of a batch of spans of one service.
std::string EncodeAgentBatch(const std::string& serviceName, const std::vector<platform::tracing::SpanData>& spans,
                             int32_t seqid);
std::string EncodeCollectorBatch(const std::string& serviceName, const std::vector<platform::tracing::SpanData>& spans);

const config::parser::TypeInfo& DescribeType(const Collector*);
const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::jaeger
