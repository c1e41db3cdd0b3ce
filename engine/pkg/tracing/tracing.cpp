/*
 * Opens spans for requests and carries them along in the request context, using a process-wide
 * tracer kept behind a mutex. StartSpan links a new span to the one in the request and returns a
 * copy of the request that holds the new span; the other helpers find their span through the
 * request, so callers must pass that copy on. The package functions and StartSpanf use the
 * process-wide tracer, while StartSpan, Inject and Extract of a Tracing use the tracer it was
 * built with.
 */
#include "engine/pkg/tracing/tracing.h"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "engine/pkg/log/log.h"

namespace engine::tracing {

namespace core = platform::core;
namespace http = platform::http;
namespace ot = platform::tracing;

namespace {

// The process-wide tracer: one per process, swapped whole.
struct Global {
  // Guards only the pointer: callers copy it out, so a tracer that has been replaced lives on
  // while someone still uses it.
  std::mutex mu;
  std::shared_ptr<ot::Tracer> tracer = ot::NoopTracer();
};
// The static is built on first use, exactly once even when several threads arrive together.
Global& TheGlobal() {
  static Global g;
  return g;
}

// The request context keys: the Tracing serving the request, and its current span.
const core::ContextKey<std::shared_ptr<Tracing>> kTracingKey;
const core::ContextKey<SpanPtr> kSpanKey;

bool IsKind(std::string_view k) {
  return k == SpanKindClient || k == SpanKindServer || k == SpanKindProducer || k == SpanKindConsumer;
}

// Cuts by bytes and makes room for the dots only when num exceeds 3: "whoami@file" (11 bytes) with
// 10 becomes "whoami@...", but "abcd" with 3 becomes "abc...", which is longer than num.
std::string truncateString(const std::string& str, int num) {
  if (num <= 0) return "...";
  auto n = static_cast<size_t>(num);
  std::string text = str;
  if (text.size() > n) {
    if (n > 3) n -= 3;
    text = text.substr(0, n) + "...";
  }
  return text;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::shared_ptr<ot::Tracer> GlobalTracer() {
  std::lock_guard lock(TheGlobal().mu);
  return TheGlobal().tracer;
}

void SetGlobalTracer(std::shared_ptr<ot::Tracer> tracer) {
  std::lock_guard lock(TheGlobal().mu);
  TheGlobal().tracer = std::move(tracer);
}

Tracing::Tracing(std::string serviceName, int spanNameLimit, std::shared_ptr<ot::Tracer> tracer,
                 std::shared_ptr<ot::Closer> closer)
    : ServiceName(std::move(serviceName)),
      SpanNameLimit(spanNameLimit),
      tracer_(std::move(tracer)),
      closer_(std::move(closer)) {}

SpanPtr Tracing::StartSpan(std::string_view operationName, StartSpanOptions opts) const {
  return tracer_->StartSpan(operationName, std::move(opts));
}

StartedSpan Tracing::StartSpanf(const http::Request& req, std::string_view spanKind, std::string_view opPrefix,
                                const std::vector<std::string>& opParts, std::string_view separator,
                                StartSpanOptions opts) const {
  // Only the name limit comes from this object; the span itself is started by the package
  // function.
  return tracing::StartSpan(req, generateOperationName(opPrefix, opParts, separator, SpanNameLimit), spanKind,
                            std::move(opts));
}

core::Status Tracing::Inject(const ot::SpanContext& ctx, ot::Carrier& carrier) const {
  return tracer_->Inject(ctx, carrier);
}

core::Result<ot::SpanContext> Tracing::Extract(const ot::Carrier& carrier) const { return tracer_->Extract(carrier); }

void Tracing::Close() const {
  // A backend may supply no closer, and then there is nothing to close.
  if (!closer_) return;
  if (auto s = closer_->Close(); !s) log::WithoutContext().Warn(s.error().What());
}

core::Result<std::shared_ptr<Tracing>> NewTracing(const std::string& serviceName, int spanNameLimit,
                                                  const Backend& backend) {
  auto setup = backend.Setup(serviceName);
  if (!setup) return core::Failure(setup.error());
  return std::make_shared<Tracing>(serviceName, spanNameLimit, setup->tracer, setup->closer);
}

const std::shared_ptr<Tracing>* FindTracing(const core::Context& ctx) {
  const auto* t = ctx.Value(kTracingKey);
  // A null Tracing stored in the context counts as none, so callers may dereference a non-null
  // result twice.
  return t != nullptr && *t ? t : nullptr;
}

core::Result<std::shared_ptr<Tracing>> FromContext(const core::Context& ctx) {
  const auto* t = FindTracing(ctx);
  if (t == nullptr) return core::Failure(core::Error("unable to find tracing in the context"));
  return *t;
}

core::Context WithTracing(const core::Context& ctx, std::shared_ptr<Tracing> tracing) {
  return ctx.WithValue(kTracingKey, std::move(tracing));
}

core::Context WithSpan(const core::Context& ctx, SpanPtr span) { return ctx.WithValue(kSpanKey, std::move(span)); }

SpanPtr GetSpan(const http::Request& req) {
  const auto* s = req.Ctx().Value(kSpanKey);
  return s == nullptr ? nullptr : *s;
}

StartedSpan StartSpan(const http::Request& req, std::string_view operationName, std::string_view spanKind,
                      StartSpanOptions opts) {
  if (auto parent = GetSpan(req)) {
    // The span in the context overrides any parent the caller put in opts. A remote parent
    // therefore takes effect only when the request has no span yet.
    opts.child_of = parent->Context();
    opts.remote_parent = false;
    opts.local_root_id = parent->LocalRootID();
  }
  auto span = GlobalTracer()->StartSpan(operationName, std::move(opts));
  // Other kinds, "none" included, leave the span without the tag.
  if (IsKind(spanKind)) span->SetTag("span.kind", std::string(spanKind));
  http::Request out = req.WithContext(WithSpan(req.Ctx(), span));
  // The finish function holds its own reference, so the span stays alive until it has been called,
  // even if the request is gone.
  return StartedSpan{span, std::move(out), [span] { span->Finish(); }};
}

void LogRequest(ot::Span* span, const http::Request& req) {
  if (span == nullptr) return;
  span->SetTag("http.method", req.method);
  span->SetTag("http.url", req.url.String());
  span->SetTag("http.host", req.host);
}

void LogResponseCode(ot::Span* span, int code) {
  if (span == nullptr) return;
  // The tag keeps the low 16 bits, so 65736 would be recorded as 200, while the error check below
  // uses the full code.
  span->SetTag("http.status_code", static_cast<uint64_t>(static_cast<uint16_t>(code)));
  if (code >= 400) span->SetTag("error", true);
}

void InjectRequestHeaders(http::Request& req) {
  auto span = GetSpan(req);
  if (!span) return;
  // The carrier writes straight into the request's header table. If injection fails, the error is
  // logged and the request goes on.
  HeaderCarrier carrier(req.header);
  if (auto s = GlobalTracer()->Inject(span->Context(), carrier); !s) {
    log::FromContext(req.Ctx()).Error(s.error().What());
  }
}

void LogEvent(const http::Request& req, std::string text) {
  if (auto span = GetSpan(req)) span->LogKV({{"event", std::move(text)}});
}

void SetError(const http::Request& req) {
  if (auto span = GetSpan(req)) span->SetTag("error", true);
}

std::string computeHash(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Four bytes of the digest at two hex digits each give the 8 characters.
  for (unsigned int i = 0; i < 4 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The budget suits two parts and a one-byte separator: a blank, two separators and 8 hash digits
// make the 11. With prefix "forward" and limit 30, minLength is 18 and each part gets (30 - 18) /
// 2 = 6 bytes, for a total of at most 30.
std::string generateOperationName(std::string_view prefix, const std::vector<std::string>& parts, std::string_view sep,
                                  int spanLimit) {
  std::string name = std::string(prefix) + " " + Join(parts, sep);
  if (spanLimit <= 0 || static_cast<int>(name.size()) <= spanLimit) return name;
  int minLength = static_cast<int>(prefix.size()) + 11;
  if (spanLimit < minLength) {
    log::WithoutContext().Warnf("SpanNameLimit cannot be lesser than {}: falling back on {}", minLength, minLength + 3);
    // A limit of 10 with that prefix is raised to 21, which leaves 1 byte per part; a longer part
    // then becomes one byte and three dots.
    spanLimit = minLength + 3;
  }
  int limit = (spanLimit - minLength) / 2;
  std::vector<std::string> fragments;
  fragments.reserve(parts.size() + 1);
  for (const auto& p : parts) fragments.push_back(static_cast<int>(p.size()) > limit ? truncateString(p, limit) : p);
  // The hash covers the full name, so names whose shortened parts look alike still differ.
  fragments.push_back(computeHash(name));
  return std::string(prefix) + " " + Join(fragments, sep);
}

void HeaderCarrier::Set(std::string_view key, std::string_view value) {
  // A carrier made from a const header table has no writable pointer and ignores writes.
  if (h_ != nullptr) h_->Set(key, value);
}

void HeaderCarrier::ForeachKey(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& f : *ch_) fn(f.name, f.value);
}

}  // namespace engine::tracing
