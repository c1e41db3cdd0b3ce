/*
 * Turns finished spans into newline-delimited JSON events and posts them to the APM server. Setup
 * settles the server address first and can fail only there, before anything is installed; it then
 * builds the batch reporter and the tracer and makes that tracer the process-wide one. For each
 * batch the reporter's callback calls EncodeEvents, which writes a metadata line and then sorts
 * the spans into transactions and plain spans. The callback holds copies of the URL, token and
 * names, so it does not depend on the Config staying alive.
 */
#include "engine/pkg/tracing/elastic/elastic.h"

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/tracing/tracing.h"
#include "engine/pkg/version/version.h"
#include "platform/json/json.h"
#include "platform/tracing/tracing.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::elastic {

namespace core = platform::core;
namespace ot = platform::tracing;

// Each JSON object ends with a newline, the last one included. With no spans the result is the
// metadata line alone.
std::string EncodeEvents(const std::string& serviceName, const std::string& environment,
                         const std::vector<ot::SpanData>& spans) {
  json::object service{{"name", serviceName},
                       {"version", version::Version},
                       {"agent", json::object{{"name", "cpp"}, {"version", version::Version}}}};
  // An unset environment is left out rather than sent as an empty string.
  if (!environment.empty()) service["environment"] = environment;
  std::string out = json::serialize(json::object{{"metadata", json::object{{"service", std::move(service)}}}});
  out += '\n';
  for (const auto& s : spans) {
    json::object tags;
    // All tags are sent as text, numbers and booleans included.
    for (const auto& [k, v] : s.tags) tags[k] = ot::TagText(v);
    // The two times use different units: the start is whole microseconds since the epoch, the
    // duration is fractional milliseconds. A span of 1500 microseconds has the duration 1.5.
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(s.start.time_since_epoch()).count();
    double millis = std::chrono::duration<double, std::milli>(s.duration).count();
    std::string trace = ot::TraceIDHex(s.context.trace_id_high, s.context.trace_id, false);
    // A span that is its own local root becomes a transaction. With local_root_id 7, span 7 is the
    // transaction, and span 9 is a plain span whose transaction_id is 7 in hex.
    bool transaction = s.local_root_id == s.context.span_id;
    json::object o{{"id", ot::Hex64(s.context.span_id)},
                   {"trace_id", trace},
                   {"name", s.operation_name},
                   {"timestamp", micros},
                   {"duration", millis},
                   {"context", json::object{{"tags", std::move(tags)}}}};
    // A parent id of 0 means there is no parent, and the key is left out. A transaction can still
    // have one when the trace began in another process.
    if (s.context.parent_id != 0) o["parent_id"] = ot::Hex64(s.context.parent_id);
    if (transaction) {
      o["type"] = "request";
      o["sampled"] = s.context.sampled;
      o["span_count"] = json::object{{"started", 0}, {"dropped", 0}};
      out += json::serialize(json::object{{"transaction", std::move(o)}});
    } else {
      o["type"] = "custom";
      o["transaction_id"] = ot::Hex64(s.local_root_id);
      out += json::serialize(json::object{{"span", std::move(o)}});
    }
    out += '\n';
  }
  return out;
}

core::Result<SetupResult> Config::Setup(const std::string& serviceName) const {
  std::string server = "http://localhost:8200";
  if (!ServerURL.empty()) {
    // Parsed only to reject a malformed address at startup; the configured text itself is used
    // afterwards.
    auto parsed = platform::wirehttp::ParseURL(ServerURL);
    if (!parsed) return core::Failure(parsed.error());
    server = ServerURL;
  }
  while (server.ends_with('/')) server.pop_back();
  std::string url = server + "/intake/v2/events";
  std::string token = SecretToken;
  std::string environment = ServiceEnvironment;
  auto reporter = ot::NewBatchReporter(
      [url, token, serviceName, environment](std::vector<ot::SpanData>&& spans) -> core::Status {
        platform::wirehttp::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = {{"Content-Type", "application/x-ndjson"}};
        // Without a token no Authorization header is sent at all.
        if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
        req.body = EncodeEvents(serviceName, environment, spans);
        auto res = platform::wirehttp::Do(req);
        if (!res) return core::Failure(res.error());
        // The server's answer is included in the error so that the log shows why the events were
        // refused. Any 2xx status counts as success.
        if (res->status / 100 != 2) return core::Failf("sending events failed with {}: {}", res->status, res->body);
        return core::Ok();
      },
      [](const core::Error& e) { log::WithoutContext().WithField("tracingProviderName", "elastic").Error(e.What()); });
  // gen128 is on here because EncodeEvents writes the trace id from both of its halves. No global
  // tags or root priority are set.
  auto tracer = ot::NewTracer({.service_name = serviceName,
                               .gen128 = true,
                               .sampler = nullptr,
                               .propagator = ot::NewTraceContextPropagator(),
                               .reporter = reporter,
                               .global_tags = {},
                               .root_sampling_priority = std::nullopt});
  SetGlobalTracer(tracer);
  log::WithoutContext().Debug("Elastic tracer configured");
  // As there is no separate resource to close, the closer is null.
  return SetupResult{tracer, nullptr};
}

// All three settings may stay empty: Setup then uses the local server, sends no token and names no
// environment.
OMBRIX_DESCRIBE(
    Config, "elastic.Config",
    .Field<&Config::ServerURL>("ServerURL",
                               {.key = "serverURL", .description = "Sets the URL of the Elastic APM server."})
        .Field<&Config::SecretToken>("SecretToken",
                                     {.key = "secretToken",
                                      .description = "Sets the token used to connect to Elastic APM Server."})
        .Field<&Config::ServiceEnvironment>(
            "ServiceEnvironment",
            {.key = "serviceEnvironment",
             .description =
                 "Sets the name of the environment the proxy is deployed in, e.g. 'production' or 'staging'."}))

}  // namespace engine::tracing::elastic
