// A small OpenTracing-style tracer: spans with tags and logs, span contexts propagated through
// header carriers, samplers, and reporters that export finished spans. Each tracing backend is
// a Tracer made of its own propagator and reporter.
//
//   auto tracer = NewTracer({.service_name = "drovane", .propagator = NewB3Propagator(),
//                            .reporter = reporter});
//   auto span = tracer->StartSpan("forward", {.child_of = parent});
//   span->SetTag("http.method", std::string("GET"));
//   span->Finish();   // hands the span to the reporter
//
// Tracers, spans and reporters are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace platform::tracing {

using TagValue = std::variant<std::string, bool, int64_t, uint64_t, double>;
using Tags = std::vector<std::pair<std::string, TagValue>>;
std::string TagText(const TagValue& v);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  Tags fields;
};

struct SpanContext {
  uint64_t trace_id_high = 0;  // 0 for 64-bit trace identifiers
  uint64_t trace_id = 0;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;
  bool sampled = true;
  std::optional<int> sampling_priority;
  std::map<std::string, std::string> baggage;
  bool Valid() const { return trace_id != 0 || trace_id_high != 0; }
};

// A finished span as reporters receive it.
struct SpanData {
  SpanContext context;
  std::string operation_name;
  std::string service_name;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  Tags tags;  // in the order first set; a later set of the same key replaces the value
  std::vector<LogRecord> logs;
  bool remote_parent = false;  // the parent came from another process
  uint64_t local_root_id = 0;  // the first span of this trace in this process
  // The value of a tag, or none.
  const TagValue* Tag(std::string_view key) const;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void Report(SpanData span) = 0;
  // Sends what is buffered now.
  virtual void Flush() {}
  // Flushes and stops; later reports are dropped.
  virtual core::Status Close() { return core::Ok(); }
};

class Tracer;

class Span {
 public:
  Span(std::shared_ptr<Tracer> tracer, SpanData data);
  // Fixed at start: safe to read without the lock.
  const SpanContext& Context() const { return data_.context; }
  uint64_t LocalRootID() const { return data_.local_root_id; }
  void SetOperationName(std::string name);
  void SetTag(std::string key, TagValue value);
  void LogKV(Tags fields);
  // Reports the span; later calls do nothing.
  void Finish();
  // A copy of what the span holds now (for tests and log lines).
  SpanData Data() const;

 private:
  std::shared_ptr<Tracer> tracer_;
  mutable std::mutex mu_;
  SpanData data_;
  bool finished_ = false;
};
using SpanPtr = std::shared_ptr<Span>;

struct StartSpanOptions {
  std::optional<SpanContext> child_of;
  Tags tags;
  bool remote_parent = false;  // child_of came from Extract
  uint64_t local_root_id = 0;  // of child_of when it is a span of this process
};

// Writes and reads header-like key/value pairs.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual void ForeachKey(const std::function<void(std::string_view key, std::string_view value)>& fn) const = 0;
};

inline constexpr std::string_view kErrSpanContextNotFound = "opentracing: SpanContext not found in Extract carrier";
inline constexpr std::string_view kErrSpanContextCorrupted =
    "opentracing: SpanContext data corrupted in Extract carrier";

class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual core::Status Inject(const SpanContext& ctx, Carrier& carrier) const = 0;
  virtual core::Result<SpanContext> Extract(const Carrier& carrier) const = 0;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual bool IsSampled(uint64_t trace_id) = 0;
};

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  virtual ~Tracer() = default;
  virtual SpanPtr StartSpan(std::string_view operation_name, StartSpanOptions options = {}) = 0;
  virtual core::Status Inject(const SpanContext& ctx, Carrier& carrier) = 0;
  virtual core::Result<SpanContext> Extract(const Carrier& carrier) = 0;
  // Called by Span::Finish.
  virtual void Report(SpanData span) = 0;
  // Sends the spans finished so far (tests and shutdown).
  virtual void Flush() = 0;
};

// What must be closed when tracing stops.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual core::Status Close() = 0;
};

struct TracerOptions {
  std::string service_name;
  bool gen128 = false;                        // 128-bit trace identifiers for new traces
  std::shared_ptr<Sampler> sampler;           // none: sample everything
  std::shared_ptr<Propagator> propagator;     // none: inject and extract nothing
  std::shared_ptr<Reporter> reporter;         // none: drop finished spans
  Tags global_tags;                           // set on every span
  std::optional<int> root_sampling_priority;  // given to new traces (priority sampling)
};

std::shared_ptr<Tracer> NewTracer(TracerOptions options);
// A tracer that records nothing (the process-wide tracer before any backend is set up).
std::shared_ptr<Tracer> NoopTracer();
// A Closer that closes a reporter.
std::shared_ptr<Closer> ReporterCloser(std::shared_ptr<Reporter> reporter);

// Samplers.
std::shared_ptr<Sampler> NewConstSampler(bool decision);
std::shared_ptr<Sampler> NewProbabilisticSampler(double rate);
std::shared_ptr<Sampler> NewRateLimitingSampler(double per_second);
// Zipkin's boundary sampler: rate 0 samples nothing, 1 everything; others must be within
// [0.0001, 1] ("rate should be 0.0 or between 0.0001 and 1: was %f").
core::Result<std::shared_ptr<Sampler>> NewBoundarySampler(double rate, int64_t salt);

// Propagators of the header conventions.
std::shared_ptr<Propagator> NewJaegerPropagator(std::string header_name = "uber-trace-id",
                                                std::string baggage_prefix = "uberctx-");
std::shared_ptr<Propagator> NewB3Propagator();
struct DatadogHeaders {
  std::string trace_id = "x-datadog-trace-id";
  std::string parent_id = "x-datadog-parent-id";
  std::string priority = "x-datadog-sampling-priority";
  std::string baggage_prefix = "ot-baggage-";
};
std::shared_ptr<Propagator> NewDatadogPropagator(DatadogHeaders headers);
std::shared_ptr<Propagator> NewInstanaPropagator();
struct HaystackHeaders {
  std::string trace_id = "Trace-ID";
  std::string span_id = "Span-ID";
  std::string parent_id = "Parent-ID";
  std::string baggage_prefix = "Baggage-";
};
std::shared_ptr<Propagator> NewHaystackPropagator(HaystackHeaders headers);
// W3C "traceparent" (Elastic APM also reads "elastic-apm-traceparent").
std::shared_ptr<Propagator> NewTraceContextPropagator();

// A reporter that buffers spans and hands batches to `send` from a thread of its own, every
// `interval` or when `batch_size` spans wait; Flush and Close send at once.
using SendFn = std::function<core::Status(std::vector<SpanData>&&)>;
using ErrorFn = std::function<void(const core::Error&)>;
std::shared_ptr<Reporter> NewBatchReporter(SendFn send, ErrorFn on_error,
                                           std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                                           size_t batch_size = 100, size_t queue_size = 1000);

// Lower-case hexadecimal of an identifier, 16 digits; and of a 128-bit trace identifier, 32
// digits (16 when high is 0 and `short_form`).
std::string Hex64(uint64_t v);
std::string TraceIDHex(uint64_t high, uint64_t low, bool short_form);
// Parses up to 32 hexadecimal digits.
std::optional<std::pair<uint64_t, uint64_t>> ParseHex128(std::string_view text);
uint64_t RandomID();

}  // namespace platform::tracing
