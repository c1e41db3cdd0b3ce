// The Zipkin tracing backend: spans are posted as Zipkin v2 JSON to the collector's span
// endpoint; trace context travels in B3 headers.
//
//   zipkin::Config cfg;
//   cfg.SetDefaults();   // http://localhost:9411/api/v2/spans, 128-bit IDs, every trace sampled
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::tracing::zipkin {

struct Config final : Backend {
  std::string HTTPEndpoint;
  bool SameSpan = false;
  bool ID128Bit = false;
  double SampleRate = 0;

  void SetDefaults();
  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.HTTPEndpoint == b.HTTPEndpoint && a.SameSpan == b.SameSpan && a.ID128Bit == b.ID128Bit &&
           a.SampleRate == b.SampleRate;
  }
};

// The Zipkin v2 JSON list of the spans.
std::string EncodeSpans(const std::vector<platform::tracing::SpanData>& spans, bool sameSpan);

const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::zipkin
