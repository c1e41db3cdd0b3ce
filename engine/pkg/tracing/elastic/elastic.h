// The Elastic APM tracing backend: spans are posted to the APM server's intake API as
// transactions (the first span of a trace in this process) and spans; trace context travels
// in the W3C "traceparent" and "elastic-apm-traceparent" headers.
//
//   elastic::Config cfg;   // no defaults: the server is the agent's default, localhost:8200
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/tracing/backend.h"

namespace engine::tracing::elastic {

struct Config final : Backend {
  std::string ServerURL;
  std::string SecretToken;
  std::string ServiceEnvironment;

  platform::core::Result<SetupResult> Setup(const std::string& serviceName) const override;
  friend bool operator==(const Config& a, const Config& b) {
    return a.ServerURL == b.ServerURL && a.SecretToken == b.SecretToken && a.ServiceEnvironment == b.ServiceEnvironment;
  }
};

// The intake payload: the metadata line, then one line per transaction or span.
std::string EncodeEvents(const std::string& serviceName, const std::string& environment,
                         const std::vector<platform::tracing::SpanData>& spans);

const config::parser::TypeInfo& DescribeType(const Config*);

}  // namespace engine::tracing::elastic
