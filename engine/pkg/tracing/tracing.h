// The tracing holder and the span helpers with which the engine opens, tags, links and closes
// spans. A Tracing is made per static configuration from one backend; the entry-point span
// middleware puts it into each request's context, where FromContext finds it.
//
//   auto tr = tracing::NewTracing("drovane", 0, backend);
//   auto started = tracing::StartSpan(req, "auth", "client");
//   tracing::LogRequest(started.span.get(), started.req);
//   started.finish();
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/tracing/backend.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/request.h"
#include "platform/tracing/tracing.h"

namespace engine::tracing {

using platform::tracing::SpanPtr;
using platform::tracing::StartSpanOptions;

// The process-wide tracer, replaced by every successful Setup of a backend; a no-op tracer
// before the first.
std::shared_ptr<platform::tracing::Tracer> GlobalTracer();
void SetGlobalTracer(std::shared_ptr<platform::tracing::Tracer> tracer);

// The result of starting a span for a request: the span, a copy of the request whose context
// holds it, and the function that finishes it (call once, after the inner handler returned).
struct StartedSpan {
  SpanPtr span;
  platform::http::Request req;
  std::function<void()> finish;
};

// Span kinds; any other text sets no kind.
inline constexpr std::string_view SpanKindClient = "client";
inline constexpr std::string_view SpanKindServer = "server";
inline constexpr std::string_view SpanKindProducer = "producer";
inline constexpr std::string_view SpanKindConsumer = "consumer";
inline constexpr std::string_view SpanKindNoneEnum = "none";

class Tracing {
 public:
  Tracing(std::string serviceName, int spanNameLimit, std::shared_ptr<platform::tracing::Tracer> tracer,
          std::shared_ptr<platform::tracing::Closer> closer);

  std::string ServiceName;
  int SpanNameLimit = 0;

  SpanPtr StartSpan(std::string_view operationName, StartSpanOptions opts = {}) const;
  // StartSpan of the package with the name generateOperationName gives.
  StartedSpan StartSpanf(const platform::http::Request& req, std::string_view spanKind, std::string_view opPrefix,
                         const std::vector<std::string>& opParts, std::string_view separator,
                         StartSpanOptions opts = {}) const;
  platform::core::Status Inject(const platform::tracing::SpanContext& ctx, platform::tracing::Carrier& carrier) const;
  platform::core::Result<platform::tracing::SpanContext> Extract(const platform::tracing::Carrier& carrier) const;
  bool IsEnabled() const { return tracer_ != nullptr; }
  // Closes the backend's closer; a failure is logged at warning level.
  void Close() const;

 private:
  std::shared_ptr<platform::tracing::Tracer> tracer_;
  std::shared_ptr<platform::tracing::Closer> closer_;
};

// Calls the backend's Setup with the service name; its failure is returned.
platform::core::Result<std::shared_ptr<Tracing>> NewTracing(const std::string& serviceName, int spanNameLimit,
                                                            const Backend& backend);

// The Tracing of the context, or "unable to find tracing in the context".
platform::core::Result<std::shared_ptr<Tracing>> FromContext(const platform::core::Context& ctx);
// The Tracing of the context, or null: for the request path, which asks on every request and
// needs no error text when there is none.
const std::shared_ptr<Tracing>* FindTracing(const platform::core::Context& ctx);
platform::core::Context WithTracing(const platform::core::Context& ctx, std::shared_ptr<Tracing> tracing);

// Starts a span with the process-wide tracer, a child of the span in the request's context when
// there is one, tagged "span.kind" for one of the four kinds.
StartedSpan StartSpan(const platform::http::Request& req, std::string_view operationName, std::string_view spanKind,
                      StartSpanOptions opts = {});
// The span of the request's context, or null.
SpanPtr GetSpan(const platform::http::Request& req);
platform::core::Context WithSpan(const platform::core::Context& ctx, SpanPtr span);

// "http.method", "http.url" and "http.host".
void LogRequest(platform::tracing::Span* span, const platform::http::Request& req);
// "http.status_code" and, from 400 on, "error" = true.
void LogResponseCode(platform::tracing::Span* span, int code);
// Injects the request's span into its own headers with the process-wide tracer.
void InjectRequestHeaders(platform::http::Request& req);
void LogEvent(const platform::http::Request& req, std::string text);
template <typename... A>
void LogEventf(const platform::http::Request& req, fmt::format_string<A...> format, A&&... args) {
  if (GetSpan(req)) LogEvent(req, fmt::format(format, std::forward<A>(args)...));
}
void SetError(const platform::http::Request& req);
template <typename... A>
void SetErrorWithEvent(const platform::http::Request& req, fmt::format_string<A...> format, A&&... args) {
  SetError(req);
  LogEventf(req, format, std::forward<A>(args)...);
}

// The span name: prefix, a blank and the parts joined by the separator, shortened to the limit
// with the first 8 hex digits of its SHA-256 appended.
std::string generateOperationName(std::string_view prefix, const std::vector<std::string>& parts, std::string_view sep,
                                  int spanLimit);
std::string computeHash(std::string_view name);

// Header carrier over a request's or response's header table.
class HeaderCarrier final : public platform::tracing::Carrier {
 public:
  explicit HeaderCarrier(platform::http::Header& h) : h_(&h), ch_(&h) {}
  explicit HeaderCarrier(const platform::http::Header& h) : ch_(&h) {}
  void Set(std::string_view key, std::string_view value) override;
  void ForeachKey(const std::function<void(std::string_view, std::string_view)>& fn) const override;

 private:
  platform::http::Header* h_ = nullptr;
  const platform::http::Header* ch_;
};

}  // namespace engine::tracing
