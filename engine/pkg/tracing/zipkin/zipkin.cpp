/*
 * Builds a tracer that samples by rate and posts finished spans as JSON to an HTTP collector.
 * Setup creates the sampler first, then a batch reporter whose callback runs EncodeSpans and posts
 * the result, then the tracer that ties them together. It also installs that tracer as the
 * process-wide one and hands back a closer for the reporter. Failed posts come after Setup has
 * returned, so they are logged rather than passed to a caller.
 */
#include "engine/pkg/tracing/zipkin/zipkin.h"

#include <ctime>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/json/json.h"
#include "platform/tracing/tracing.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::zipkin {

namespace core = platform::core;
namespace ot = platform::tracing;

namespace {
// Whole microseconds since the epoch, the unit Zipkin v2 uses for timestamps; 1.5 ms becomes 1500.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string EncodeSpans(const std::vector<ot::SpanData>& spans, bool sameSpan) {
  json::array out;
  for (const auto& s : spans) {
    json::object o;
    o["traceId"] = ot::TraceIDHex(s.context.trace_id_high, s.context.trace_id, true);
    std::string kind;
    json::object tags;
    // The kind is a tag on the span but a field of its own in the JSON, so it is lifted out and
    // upper-cased ("server" becomes "SERVER"). The loop must finish before the ID is chosen below,
    // since that choice depends on the kind.
    for (const auto& [k, v] : s.tags) {
      if (k == "span.kind") {
        kind = ot::TagText(v);
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        continue;
      }
      tags[k] = ot::TagText(v);
    }
    // In shared-span mode a server span that continues a remote client span takes its ID.
    if (sameSpan && s.remote_parent && kind == "SERVER") {
      o["id"] = ot::Hex64(s.context.parent_id);
      o["shared"] = true;
    } else {
      o["id"] = ot::Hex64(s.context.span_id);
      // A parent ID of 0 marks a root span, which is sent without a parentId.
      if (s.context.parent_id != 0) o["parentId"] = ot::Hex64(s.context.parent_id);
    }
    o["name"] = s.operation_name;
    if (!kind.empty()) o["kind"] = kind;
    o["timestamp"] = Micros(s.start);
    // The cast truncates, so a span of 400 ns would give 0; the lower bound reports it as 1.
    o["duration"] = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(s.duration).count());
    o["localEndpoint"] = json::object{{"serviceName", s.service_name}, {"ipv4", "0.0.0.0"}};
    if (!tags.empty()) o["tags"] = std::move(tags);
    if (!s.logs.empty()) {
      json::array annotations;
      for (const auto& l : s.logs) {
        std::string value;
        // Joins a log entry's fields into one text, as in "event=error message=timeout"; the space
        // is added only once something precedes it.
        for (const auto& [k, v] : l.fields) value += (value.empty() ? "" : " ") + k + "=" + ot::TagText(v);
        annotations.push_back(json::object{{"timestamp", Micros(l.time)}, {"value", value}});
      }
      o["annotations"] = std::move(annotations);
    }
    out.push_back(std::move(o));
  }
  return json::serialize(out);
}

// A Config that skips this call has an empty endpoint and a sample rate of 0, which records
// nothing.
void Config::SetDefaults() {
  HTTPEndpoint = "http://localhost:9411/api/v2/spans";
  SameSpan = false;
  ID128Bit = true;
  SampleRate = 1.0;
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  auto sampler = ot::NewBoundarySampler(SampleRate, static_cast<int64_t>(std::time(nullptr)));
  // A rate the sampler refuses ends Setup here, before the global tracer is replaced.
  if (!sampler) return core::Failure(sampler.error());
  auto endpoint = HTTPEndpoint;
  bool same = SameSpan;
  // The callback captures copies of the endpoint and flag, not the Config, because it runs later,
  // when the Config may be gone.
  auto reporter = ot::NewBatchReporter(
      [endpoint, same](std::vector<ot::SpanData>&& spans) -> core::Status {
        auto res = platform::wirehttp::Post(endpoint, "application/json", EncodeSpans(spans, same));
        if (!res) return core::Failure(res.error());
        // Integer division accepts the whole 2xx class: 202 / 100 is 2, while 302 gives 3 and is
        // reported as a failure.
        if (res->status / 100 != 2) return core::Failf("failed the request with status code {}", res->status);
        return core::Ok();
      },
      [](const core::Error& e) { log::WithoutContext().WithField("tracingProviderName", "zipkin").Error(e.What()); });
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = ID128Bit,
                               .sampler = *sampler,
                               .propagator = ot::NewB3Propagator(),
                               .reporter = reporter,
                               .global_tags = {},
                               .root_sampling_priority = std::nullopt});
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("Zipkin tracer configured");
  return SetupResult{tracer, ot::ReporterCloser(reporter)};
}

// A new setting needs an entry here as well as a default in SetDefaults and a term in operator==.
OMBRIX_DESCRIBE(
    Config, "zipkin.Config",
    .Field<&Config::HTTPEndpoint>("HTTPEndpoint",
                                  {.key = "httpEndpoint", .description = "Sets the HTTP Endpoint to report traces to."})
        .Field<&Config::SameSpan>("SameSpan", {.key = "sameSpan", .description = "Uses SameSpan RPC style traces."})
        .Field<&Config::ID128Bit>("ID128Bit", {.key = "id128Bit", .description = "Uses 128 bits root span IDs."})
        .Field<&Config::SampleRate>("SampleRate",
                                    {.key = "sampleRate",
                                     .description = "Sets the rate between 0.0 and 1.0 of requests to trace."}))

}  // namespace engine::tracing::zipkin
