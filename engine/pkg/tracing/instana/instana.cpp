/*
 * Sends finished spans as a JSON array to the Instana host agent over HTTP. Setup fixes the agent
 * URL and log level, then joins a batch reporter, the Instana propagator and a tracer, and
 * installs that tracer globally. The reporter's send function passes each batch through
 * EncodeSpans and posts it in one request, and a failed post or a non-2xx answer comes back as an
 * error for the reporter's error callback.
 */
#include "engine/pkg/tracing/instana/instana.h"

#include <unistd.h>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/json/json.h"
#include "platform/tracing/tracing.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::instana {

namespace core = platform::core;
namespace ot = platform::tracing;

log::Level TracerLogLevel(const std::string& level) {
  if (level == "error") return log::Level::kError;
  if (level == "warn") return log::Level::kWarn;
  if (level == "debug") return log::Level::kDebug;
  return log::Level::kInfo;
}

std::string EncodeSpans(const std::vector<ot::SpanData>& spans) {
  json::array out;
  for (const auto& s : spans) {
    std::string kind;
    json::object tags;
    for (const auto& [k, v] : s.tags) {
      // The kind is picked out while the tags are copied, and it stays among the tags as well. Tag
      // values are sent as text whatever their type.
      if (k == "span.kind") kind = ot::TagText(v);
      tags[k] = ot::TagText(v);
    }
    // Spans that are neither server, client, consumer nor producer, or have no span.kind tag,
    // count as intermediate. The number and the type name say the same thing and must agree: 1 is
    // entry, 2 is exit, 3 is intermediate.
    int k = 3;
    std::string type = "intermediate";
    if (kind == "server" || kind == "consumer") {
      k = 1;
      type = "entry";
    } else if (kind == "client" || kind == "producer") {
      k = 2;
      type = "exit";
    }
    json::object logs;
    for (const auto& l : s.logs) {
      json::object fields;
      for (const auto& [fk, fv] : l.fields) fields[fk] = ot::TagText(fv);
      // JSON keys are strings, so a log's time becomes the decimal text of its milliseconds; 1.5 s
      // after the epoch gives "1500".
      logs[std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(l.time.time_since_epoch()).count())] =
          std::move(fields);
    }
    // Start and duration are in whole milliseconds, and duration_cast truncates, so a span of 900
    // microseconds has a "d" of 0.
    json::object o{
        {"t", ot::TraceIDHex(s.context.trace_id_high, s.context.trace_id, true)},
        {"s", ot::Hex64(s.context.span_id)},
        {"ts", std::chrono::duration_cast<std::chrono::milliseconds>(s.start.time_since_epoch()).count()},
        {"d", std::chrono::duration_cast<std::chrono::milliseconds>(s.duration).count()},
        {"n", "sdk"},
        {"k", k},
        {"f", json::object{{"e", std::to_string(getpid())}, {"h", ""}}},
        {"data",
         json::object{
             {"service", s.service_name},
             {"sdk", json::object{{"name", s.operation_name},
                                  {"type", type},
                                  {"custom", json::object{{"tags", std::move(tags)}, {"logs", std::move(logs)}}}}}}},
    };
    // A parent id of 0 marks a root span, which is sent without "p".
    if (s.context.parent_id != 0) o["p"] = ot::Hex64(s.context.parent_id);
    out.push_back(std::move(o));
  }
  return json::serialize(out);
}

// LocalAgentHost is left alone, and an empty one is read as localhost by Setup.
void Config::SetDefaults() {
  LocalAgentPort = 42699;
  LogLevel = "info";
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  // An empty host keeps the tracer's own default, the local host.
  std::string host = LocalAgentHost.empty() ? "localhost" : LocalAgentHost;
  std::string url = fmt::format("http://{}:{}/com.instana.plugin.golang/traces.{}", host, LocalAgentPort, getpid());
  auto level = TracerLogLevel(LogLevel);
  auto reporter = ot::NewBatchReporter(
      [url](std::vector<ot::SpanData>&& spans) -> core::Status {
        // The URL is captured by value because the reporter calls this after Setup has returned
        // and its locals are gone.
        auto res = platform::wirehttp::Post(url, "application/json", EncodeSpans(spans));
        if (!res) return core::Failure(res.error());
        // Integer division keeps the first digit: 204 / 100 is 2 and passes, 301 / 100 is 3 and
        // fails.
        if (res->status / 100 != 2) return core::Failf("failed to send spans: agent answered {}", res->status);
        return core::Ok();
      },
      [level](const core::Error& e) {
        if (level >= log::Level::kError)
          log::WithoutContext().WithField("tracingProviderName", "instana").Error(e.What());
      });
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = false,
                               .sampler = nullptr,
                               .propagator = ot::NewInstanaPropagator(),
                               .reporter = reporter,
                               .global_tags = {},
                               .root_sampling_priority = std::nullopt});
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("Instana tracer configured");
  return SetupResult{tracer, nullptr};
}

OMBRIX_DESCRIBE(Config, "instana.Config",
                .Field<&Config::LocalAgentHost>("LocalAgentHost", {.key = "localAgentHost",
                                                                   .description = "Sets the Instana Agent host."})
                    .Field<&Config::LocalAgentPort>("LocalAgentPort", {.key = "localAgentPort",
                                                                       .description = "Sets the Instana Agent port."})
                    .Field<&Config::LogLevel>(
                        "LogLevel",
                        {.key = "logLevel",
                         .description = "Sets the log level for the Instana tracer. ('error','warn','info','debug')"}))

}  // namespace engine::tracing::instana
