/*
 * Turns finished spans into the agent's JSON and sends them with an HTTP PUT. Setup splits the
 * global tag, picks the header names, and builds a batch reporter and a tracer that feeds it, then
 * installs that tracer for the whole process. Whenever the reporter hands over a batch, its
 * callback encodes it with EncodeTraces and returns a failure if the agent cannot be reached or
 * refuses it. The callback works on copied settings, so later changes to the Config do not reach a
 * running tracer.
 */
#include "engine/pkg/tracing/datadog/datadog.h"

#include <map>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/json/json.h"
#include "platform/tracing/tracing.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::datadog {

namespace core = platform::core;
namespace ot = platform::tracing;

// Groups spans by trace_id, whatever order they finished in. Traces come out in ascending id
// order, and spans within a trace keep their input order. No spans gives an empty JSON list.
std::string EncodeTraces(const std::vector<ot::SpanData>& spans) {
  std::map<uint64_t, json::array> traces;
  for (const auto& s : spans) {
    json::object meta, metrics;
    int64_t error = 0;
    std::string resource = s.operation_name;
    for (const auto& [k, v] : s.tags) {
      if (k == "error") {
        // Only a boolean true marks the span as failed. The tag itself goes into neither meta nor
        // metrics, whatever its type.
        if (const auto* b = std::get_if<bool>(&v); b && *b) error = 1;
        continue;
      }
      if (k == "resource.name") {
        // Replaces the operation name as the resource; without this tag the two are equal.
        resource = ot::TagText(v);
        continue;
      }
      // Numeric tags become metrics and the rest become text in meta. The status code is the
      // exception: an integer 200 under "http.status_code" is written to meta as "200", while an
      // integer 512 under another key becomes the metric 512.0.
      if ((std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v) ||
           std::holds_alternative<double>(v)) &&
          k != "http.status_code") {
        metrics[k] = std::stod(ot::TagText(v));
      } else {
        meta[k] = ot::TagText(v);
      }
    }
    // Written only on a span without a parent, so a trace continued from an incoming request does
    // not repeat the priority here.
    if (s.context.sampling_priority && s.context.parent_id == 0) {
      metrics["_sampling_priority_v1"] = static_cast<double>(*s.context.sampling_priority);
    }
    json::object o{
        {"trace_id", s.context.trace_id},
        {"span_id", s.context.span_id},
        {"parent_id", s.context.parent_id},
        {"name", s.operation_name},
        {"resource", resource},
        {"service", s.service_name},
        {"type", "web"},
        {"start", std::chrono::duration_cast<std::chrono::nanoseconds>(s.start.time_since_epoch()).count()},
        {"duration", s.duration.count()},
        {"error", error},
        {"meta", std::move(meta)},
        {"metrics", std::move(metrics)},
    };
    traces[s.context.trace_id].push_back(std::move(o));
  }
  json::array out;
  // Moves the span lists out of the map, which is not used again.
  for (auto& [id, t] : traces) out.push_back(std::move(t));
  return json::serialize(out);
}

// The four header names are not touched here; left empty, they make Setup keep the propagator's
// own names.
void Config::SetDefaults() {
  LocalAgentHostPort = "localhost:8126";
  GlobalTag.clear();
  Debug = false;
  PrioritySampling = false;
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  // Splits at the first colon: "env:prod" gives env and prod, and "a:b:c" gives a and "b:c".
  // Without a colon find returns npos, so the whole text becomes the key and the value is empty.
  auto colon = GlobalTag.find(':');
  std::string key = GlobalTag.substr(0, colon);
  std::string value = colon == std::string::npos ? "" : GlobalTag.substr(colon + 1);

  // Starts from the default names and replaces just those that are configured, so one header can
  // be renamed on its own.
  ot::DatadogHeaders headers;
  if (!TraceIDHeaderName.empty()) headers.trace_id = TraceIDHeaderName;
  if (!ParentIDHeaderName.empty()) headers.parent_id = ParentIDHeaderName;
  if (!SamplingPriorityHeaderName.empty()) headers.priority = SamplingPriorityHeaderName;
  if (!BagagePrefixHeaderName.empty()) headers.baggage_prefix = BagagePrefixHeaderName;

  std::string url = "http://" + LocalAgentHostPort + "/v0.3/traces";
  bool debug = Debug;
  // The first function sends a batch and reports its outcome as a status; the second logs an error
  // given to it. Both log under the same provider name.
  auto reporter = ot::NewBatchReporter(
      [url, debug](std::vector<ot::SpanData>&& spans) -> core::Status {
        auto logger = log::WithoutContext().WithField("tracingProviderName", "datadog");
        if (debug) {
          for (const auto& s : spans)
            logger.Debugf("Datadog span finished: {} {:x}", s.operation_name, s.context.span_id);
        }
        platform::wirehttp::Request req;
        req.method = "PUT";
        req.url = url;
        req.headers = {{"Content-Type", "application/json"},
                       {"Datadog-Meta-Lang", "cpp"},
                       {"X-Datadog-Trace-Count", std::to_string(spans.size())}};
        req.body = EncodeTraces(spans);
        auto res = platform::wirehttp::Do(req);
        if (!res) return core::Failure(res.error());
        // Integer division accepts the whole 2xx range: 204 gives 2 and passes, 404 gives 4 and
        // fails.
        if (res->status / 100 != 2) return core::Failf("lost {} spans: agent answered {}", spans.size(), res->status);
        return core::Ok();
      },
      [](const core::Error& e) { log::WithoutContext().WithField("tracingProviderName", "datadog").Error(e.What()); });
  // gen128 is off, in line with EncodeTraces, which writes trace_id and not the high half. With
  // priority sampling on, root spans get priority 1; otherwise no priority is set.
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = false,
                               .sampler = nullptr,
                               .propagator = ot::NewDatadogPropagator(headers),
                               .reporter = reporter,
                               .global_tags = {{key, value}},
                               .root_sampling_priority = PrioritySampling ? std::optional<int>(1) : std::nullopt});
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("Datadog tracer configured");
  // The closer is null because this backend has nothing separate to close.
  return SetupResult{tracer, nullptr};
}

// The keys are the names used in the configuration, and the descriptions are the texts attached to
// those options.
OMBRIX_DESCRIBE(
    Config, "datadog.Config",
    .Field<&Config::LocalAgentHostPort>("LocalAgentHostPort", {.key = "localAgentHostPort",
                                                               .description = "Sets the Datadog Agent host:port."})
        .Field<&Config::GlobalTag>("GlobalTag",
                                   {.key = "globalTag", .description = "Sets a key:value tag on all spans."})
        .Field<&Config::Debug>("Debug", {.key = "debug", .description = "Enables Datadog debug."})
        .Field<&Config::PrioritySampling>(
            "PrioritySampling",
            {.key = "prioritySampling",
             .description = "Enables priority sampling. When using distributed tracing, this option must be enabled in "
                            "order to get all the parts of a distributed trace sampled."})
        .Field<&Config::TraceIDHeaderName>(
            "TraceIDHeaderName", {.key = "traceIDHeaderName",
                                  .description = "Specifies the header name that will be used to store the trace ID."})
        .Field<&Config::ParentIDHeaderName>(
            "ParentIDHeaderName",
            {.key = "parentIDHeaderName",
             .description = "Specifies the header name that will be used to store the parent ID."})
        .Field<&Config::SamplingPriorityHeaderName>(
            "SamplingPriorityHeaderName",
            {.key = "samplingPriorityHeaderName",
             .description = "Specifies the header name that will be used to store the sampling priority."})
        .Field<&Config::BagagePrefixHeaderName>(
            "BagagePrefixHeaderName",
            {.key = "bagagePrefixHeaderName",
             .description = "Specifies the header name prefix that will be used to store baggage items in a map."}))

}  // namespace engine::tracing::datadog
