/*
 * Builds spans, decides whether they are sampled, carries their contexts through headers and
 * exports finished spans in batches. StartSpan either continues the context it is given or opens a
 * new trace, asking the sampler just for new traces. Finish passes a copy of a sampled span to
 * Tracer::Report, which forwards it to the reporter if one is set. Propagators translate between
 * SpanContext and header text, sharing the parsing and lookup helpers here; Extract tells absent
 * headers apart from malformed ones. The batch reporter queues spans under a mutex and sends them
 * from its own thread, so it must be closed to end that thread.
 */
#include "platform/tracing/tracing.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <random>
#include <thread>

#include "platform/core/scalar_text.h"

namespace platform::tracing {

std::string TagText(const TagValue& v) { return core::ScalarText(v); }

// The pointer refers into `tags`, so it holds just as long as this SpanData lives and its tags are
// not changed.
const TagValue* SpanData::Tag(std::string_view key) const {
  for (const auto& [k, v] : tags) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// A linear search keeps keys unique without disturbing their order: setting a, b and then a again
// leaves a first, with the new value. Callers that share the tags must hold the lock that guards
// them.
void SetTagIn(Tags& tags, std::string key, TagValue value) {
  for (auto& [k, v] : tags) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  tags.emplace_back(std::move(key), std::move(value));
}

}  // namespace

// Zero is redrawn because contexts use it for "no identifier". The generator is per thread, so
// concurrent callers need no lock; its 64-bit seed joins two random_device draws, one shifted into
// the upper half.
uint64_t RandomID() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
  uint64_t v = 0;
  while (v == 0) v = gen();
  return v;
}

std::string Hex64(uint64_t v) { return fmt::format("{:016x}", v); }

// The low half is always padded to 16 digits, so the halves can be split again by position. With
// high 0 and low 0xab, the short form gives 00000000000000ab and the long form puts 16 more zeros
// in front.
std::string TraceIDHex(uint64_t high, uint64_t low, bool short_form) {
  if (high == 0 && short_form) return Hex64(low);
  return Hex64(high) + Hex64(low);
}

// Splits from the right, so the last 16 digits are the low half and whatever precedes them is the
// high half. For 17 digits, split is 1: one digit goes to high and 16 to low. Empty text and text
// over 32 digits are refused.
std::optional<std::pair<uint64_t, uint64_t>> ParseHex128(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  auto parse = [](std::string_view s, uint64_t& out) {
    // With 16 digits or fewer the high part is empty and must count as 0, since from_chars would
    // report an error for it.
    if (s.empty()) {
      out = 0;
      return true;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // checked too; otherwise "12xy" would pass as 0x12. A part has at most 16 digits and cannot
    // overflow.
    return ec == std::errc() && p == s.data() + s.size();
  };
  uint64_t high = 0, low = 0;
  size_t split = text.size() > 16 ? text.size() - 16 : 0;
  if (!parse(text.substr(0, split), high) || !parse(text.substr(split), low)) return std::nullopt;
  return std::pair{high, low};
}

Span::Span(std::shared_ptr<Tracer> tracer, SpanData data) : tracer_(std::move(tracer)), data_(std::move(data)) {}

void Span::SetOperationName(std::string name) {
  std::lock_guard lock(mu_);
  data_.operation_name = std::move(name);
}

void Span::SetTag(std::string key, TagValue value) {
  std::lock_guard lock(mu_);
  SetTagIn(data_.tags, std::move(key), std::move(value));
}

void Span::LogKV(Tags fields) {
  std::lock_guard lock(mu_);
  data_.logs.push_back({std::chrono::system_clock::now(), std::move(fields)});
}

// The first caller sets finished_ under the lock, so concurrent calls report the span at most
// once. Tags set afterwards still change data_, but not the copy already reported.
void Span::Finish() {
  SpanData done;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    data_.duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - data_.start);
    done = data_;
  }
  // Reporting happens after mu_ is released, so the reporter's own locking never nests inside the
  // span's. Unsampled spans end here.
  if (done.context.sampled) tracer_->Report(std::move(done));
}

SpanData Span::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

namespace {

class BasicTracer final : public Tracer {
 public:
  explicit BasicTracer(TracerOptions o) : o_(std::move(o)) {}

  // A parent counts only if its trace identifier is non-zero; otherwise the span starts a new
  // trace. Children copy the parent's sampling decision, priority and baggage, which keeps one
  // trace from being sampled in part.
  SpanPtr StartSpan(std::string_view name, StartSpanOptions options) override {
    SpanData d;
    d.operation_name = std::string(name);
    d.service_name = o_.service_name;
    d.start = std::chrono::system_clock::now();
    d.context.span_id = RandomID();
    if (options.child_of && options.child_of->Valid()) {
      const auto& parent = *options.child_of;
      d.context.trace_id_high = parent.trace_id_high;
      d.context.trace_id = parent.trace_id;
      d.context.parent_id = parent.span_id;
      d.context.sampled = parent.sampled;
      d.context.sampling_priority = parent.sampling_priority;
      d.context.baggage = parent.baggage;
      d.remote_parent = options.remote_parent;
      // A span with a remote parent, or with no known local root, becomes the local root itself. A
      // local child given root 7 keeps 7; with remote_parent set, the same span would use its own
      // identifier.
      d.local_root_id = options.remote_parent || options.local_root_id == 0 ? d.context.span_id : options.local_root_id;
    } else {
      // A root span shares its identifier with the low half of the trace, and the sampler sees
      // just that half, also when 128-bit identifiers are on.
      d.context.trace_id = d.context.span_id;
      d.context.trace_id_high = o_.gen128 ? RandomID() : 0;
      d.context.sampled = o_.sampler ? o_.sampler->IsSampled(d.context.trace_id) : true;
      d.context.sampling_priority = o_.root_sampling_priority;
      d.local_root_id = d.context.span_id;
    }
    d.tags = o_.global_tags;
    // Global tags go in first so that a tag passed for this span replaces a global one of the same
    // key while keeping its position.
    for (auto& [k, v] : options.tags) SetTagIn(d.tags, k, v);
    // The span holds a shared reference to the tracer, so the tracer outlives its unfinished
    // spans. shared_from_this needs the tracer to be owned by a shared_ptr, as NewTracer arranges.
    return std::make_shared<Span>(shared_from_this(), std::move(d));
  }

  core::Status Inject(const SpanContext& ctx, Carrier& carrier) override {
    if (!o_.propagator) return core::Ok();
    return o_.propagator->Inject(ctx, carrier);
  }

  core::Result<SpanContext> Extract(const Carrier& carrier) override {
    // Gives the same error as missing headers, so callers need no separate case for a tracer
    // without a propagator.
    if (!o_.propagator) return core::Failure(core::Error(std::string(kErrSpanContextNotFound)));
    return o_.propagator->Extract(carrier);
  }

  void Report(SpanData span) override {
    if (o_.reporter) o_.reporter->Report(std::move(span));
  }

  void Flush() override {
    if (o_.reporter) o_.reporter->Flush();
  }

 private:
  TracerOptions o_;
};

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool d) : d_(d) {}
  bool IsSampled(uint64_t) override { return d_; }

 private:
  bool d_;
};

class ProbabilisticSampler final : public Sampler {
 public:
  explicit ProbabilisticSampler(double rate) : rate_(rate) {}
  bool IsSampled(uint64_t trace_id) override {
    // The identifier is random: its top bits are a uniform draw.
    return static_cast<double>(trace_id >> 11) / static_cast<double>(uint64_t{1} << 53) < rate_;
  }

 private:
  double rate_;
};

// A token bucket: credit grows with elapsed time and a sampled trace costs 1. At rate 2 the bucket
// starts with 2, so two traces pass at once, a third is refused, and another passes half a second
// later.
class RateLimitingSampler final : public Sampler {
 public:
  explicit RateLimitingSampler(double per_second) : rate_(per_second), balance_(per_second) {}
  bool IsSampled(uint64_t) override {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // The cap is at least 1, since a rate such as 0.5 could otherwise never save up a whole
    // credit. It also bounds the burst after an idle period.
    balance_ = std::min(std::max(rate_, 1.0), balance_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (balance_ >= 1.0) {
      balance_ -= 1.0;
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  double rate_;
  double balance_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class BoundarySampler final : public Sampler {
 public:
  // Turns the rate into a threshold out of 10000; 0.25 becomes 2500.
  BoundarySampler(double rate, int64_t salt) : boundary_(static_cast<int64_t>(rate * 10000)), salt_(salt) {}
  bool IsSampled(uint64_t trace_id) override {
    if (boundary_ <= 0) return false;
    if (boundary_ >= 10000) return true;
    // The salt changes which identifiers are picked without changing the share. If the XOR gives
    // 12345, the remainder is 2345, which is below a threshold of 2500, so the trace is sampled.
    int64_t v = static_cast<int64_t>(trace_id) ^ salt_;
    // INT64_MIN has no positive counterpart and negating it would overflow, so it is mapped to 0.
    if (v < 0) v = v == INT64_MIN ? 0 : -v;
    return v % 10000 < boundary_;
  }

 private:
  int64_t boundary_;
  int64_t salt_;
};

// Looks a header up without regard to case.
std::optional<std::string> Find(const Carrier& c, std::string_view key) {
  std::optional<std::string> out;
  c.ForeachKey([&](std::string_view k, std::string_view v) {
    // ForeachKey cannot be stopped early, so once a match is stored the remaining headers are
    // skipped here; the first match wins. The cast to unsigned char is required because tolower is
    // undefined for negative values.
    if (out || k.size() != key.size()) return;
    for (size_t i = 0; i < k.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(key[i]))) return;
    }
    out = std::string(v);
  });
  return out;
}

// Collects headers that start with the prefix, ignoring case, and stores them under the rest of
// the name. With prefix "uberctx-", the header "Uberctx-User" yields the key "user". If two names
// differ just in case, the later value wins.
std::map<std::string, std::string> Baggage(const Carrier& c, std::string_view prefix) {
  std::map<std::string, std::string> out;
  // An empty prefix would match every named header, so it turns baggage off instead.
  if (prefix.empty()) return out;
  c.ForeachKey([&](std::string_view k, std::string_view v) {
    if (k.size() <= prefix.size()) return;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) return;
    }
    std::string key(k.substr(prefix.size()));
    for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out[key] = std::string(v);
  });
  return out;
}

core::Failure NotFound() { return core::Failure(core::Error(std::string(kErrSpanContextNotFound))); }
core::Failure Corrupted() { return core::Failure(core::Error(std::string(kErrSpanContextCorrupted))); }

std::optional<uint64_t> ParseHex64(std::string_view s) {
  auto v = ParseHex128(s);
  // More than 16 characters are refused even when the extra digits are zeros, so the high half
  // dropped below is always 0.
  if (!v || s.size() > 16) return std::nullopt;
  return v->second;
}

std::optional<uint64_t> ParseDec(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow, a sign and trailing characters all fail, and so does empty text.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "{trace-id}:{span-id}:{parent-span-id}:{flags}", hexadecimal.
class JaegerPropagator final : public Propagator {
 public:
  JaegerPropagator(std::string header, std::string prefix) : header_(std::move(header)), prefix_(std::move(prefix)) {}
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    // Leading zeros are dropped only at the front. The low half must stay padded after a high
    // half: high 1 and low 0xab give "1" and then 00000000000000ab, which ParseHex128 splits back
    // correctly.
    auto trace = c.trace_id_high != 0 ? fmt::format("{:x}{:016x}", c.trace_id_high, c.trace_id)
                                      : fmt::format("{:x}", c.trace_id);
    carrier.Set(header_, fmt::format("{}:{:x}:{:x}:{:x}", trace, c.span_id, c.parent_id, c.sampled ? 1 : 0));
    for (const auto& [k, v] : c.baggage) carrier.Set(prefix_ + k, v);
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto value = Find(carrier, header_);
    if (!value) return NotFound();
    std::vector<std::string_view> parts;
    std::string_view rest = *value;
    // The parts are views into `value`, which must stay alive while they are parsed. Empty fields
    // are kept, so "1::0:1" still has four parts and then fails on the empty span identifier.
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest = rest.substr(colon + 1)) {
      parts.push_back(rest.substr(0, colon));
    }
    parts.push_back(rest);
    if (parts.size() != 4) return Corrupted();
    SpanContext c;
    auto trace = ParseHex128(parts[0]);
    auto span = ParseHex64(parts[1]);
    auto parent = ParseHex64(parts[2]);
    auto flags = ParseHex64(parts[3]);
    if (!trace || !span || !parent || !flags) return Corrupted();
    c.trace_id_high = trace->first;
    c.trace_id = trace->second;
    c.span_id = *span;
    c.parent_id = *parent;
    // Bit 0 alone carries the decision: flags 3 is sampled, 2 is not.
    c.sampled = (*flags & 1) != 0;
    c.baggage = Baggage(carrier, prefix_);
    if (!c.Valid()) return Corrupted();
    return c;
  }

 private:
  std::string header_, prefix_;
};

class B3Propagator final : public Propagator {
 public:
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    carrier.Set("X-B3-TraceId", TraceIDHex(c.trace_id_high, c.trace_id, true));
    carrier.Set("X-B3-SpanId", Hex64(c.span_id));
    if (c.parent_id != 0) carrier.Set("X-B3-ParentSpanId", Hex64(c.parent_id));
    carrier.Set("X-B3-Sampled", c.sampled ? "1" : "0");
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto trace = Find(carrier, "X-B3-TraceId");
    auto span = Find(carrier, "X-B3-SpanId");
    // Neither identifier means no trace was sent; only one of them means a damaged context. The
    // Datadog, Instana and Haystack readers make the same distinction.
    if (!trace && !span) return NotFound();
    if (!trace || !span) return Corrupted();
    auto t = ParseHex128(*trace);
    auto s = ParseHex64(*span);
    if (!t || !s) return Corrupted();
    SpanContext c;
    c.trace_id_high = t->first;
    c.trace_id = t->second;
    c.span_id = *s;
    if (auto p = Find(carrier, "X-B3-ParentSpanId")) {
      auto pv = ParseHex64(*p);
      if (!pv) return Corrupted();
      c.parent_id = *pv;
    }
    // Without this header the context keeps its default, sampled. The flags header is read
    // afterwards so that "1" there overrides a negative decision.
    if (auto sampled = Find(carrier, "X-B3-Sampled")) c.sampled = *sampled == "1" || *sampled == "true";
    if (auto flags = Find(carrier, "X-B3-Flags"); flags && *flags == "1") c.sampled = true;
    return c;
  }
};

// Writes identifiers in decimal and carries just the low half of the trace identifier. The
// sender's span identifier travels as the parent header, so Extract reads it back into span_id.
class DatadogPropagator final : public Propagator {
 public:
  explicit DatadogPropagator(DatadogHeaders h) : h_(std::move(h)) {}
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    carrier.Set(h_.trace_id, std::to_string(c.trace_id));
    carrier.Set(h_.parent_id, std::to_string(c.span_id));
    if (c.sampling_priority) carrier.Set(h_.priority, std::to_string(*c.sampling_priority));
    for (const auto& [k, v] : c.baggage) carrier.Set(h_.baggage_prefix + k, v);
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto trace = Find(carrier, h_.trace_id);
    auto parent = Find(carrier, h_.parent_id);
    if (!trace && !parent) return NotFound();
    if (!trace || !parent) return Corrupted();
    auto t = ParseDec(*trace);
    auto p = ParseDec(*parent);
    if (!t || !p || *t == 0) return Corrupted();
    SpanContext c;
    c.trace_id = *t;
    c.span_id = *p;
    if (auto prio = Find(carrier, h_.priority)) {
      // Parsed as a signed int because priorities may be negative. Anything above 0 means sampled:
      // 1 is, 0 and -1 are not. Without the header, sampled stays true.
      int v = 0;
      auto [ptr, ec] = std::from_chars(prio->data(), prio->data() + prio->size(), v);
      if (ec != std::errc() || ptr != prio->data() + prio->size()) return Corrupted();
      c.sampling_priority = v;
      c.sampled = v > 0;
    }
    c.baggage = Baggage(carrier, h_.baggage_prefix);
    return c;
  }

 private:
  DatadogHeaders h_;
};

class InstanaPropagator final : public Propagator {
 public:
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    carrier.Set("X-Instana-T", TraceIDHex(c.trace_id_high, c.trace_id, true));
    carrier.Set("X-Instana-S", Hex64(c.span_id));
    carrier.Set("X-Instana-L", c.sampled ? "1" : "0");
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto t = Find(carrier, "X-Instana-T");
    auto s = Find(carrier, "X-Instana-S");
    if (!t && !s) return NotFound();
    if (!t || !s) return Corrupted();
    auto tv = ParseHex128(*t);
    auto sv = ParseHex64(*s);
    if (!tv || !sv) return Corrupted();
    SpanContext c;
    c.trace_id_high = tv->first;
    c.trace_id = tv->second;
    c.span_id = *sv;
    // Only the first character counts, so a level followed by further text is still understood; a
    // missing level leaves the span sampled.
    if (auto l = Find(carrier, "X-Instana-L")) c.sampled = !l->starts_with("0");
    return c;
  }
};

class HaystackPropagator final : public Propagator {
 public:
  explicit HaystackPropagator(HaystackHeaders h) : h_(std::move(h)) {}
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    carrier.Set(h_.trace_id, TraceIDHex(c.trace_id_high, c.trace_id, false));
    carrier.Set(h_.span_id, Hex64(c.span_id));
    carrier.Set(h_.parent_id, Hex64(c.parent_id));
    for (const auto& [k, v] : c.baggage) carrier.Set(h_.baggage_prefix + k, v);
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto t = Find(carrier, h_.trace_id);
    auto s = Find(carrier, h_.span_id);
    if (!t && !s) return NotFound();
    if (!t || !s) return Corrupted();
    auto strip = [](std::string v) {
      // A UUID has 36 characters with its dashes and 32 without, which is the most ParseHex128
      // accepts.
      std::erase(v, '-');  // identifiers may come as UUIDs
      return v;
    };
    auto tv = ParseHex128(strip(*t));
    // Span identifiers are parsed at 128 bits because they may be UUIDs too, but only the low half
    // is kept. An unreadable parent identifier is ignored below rather than failing the whole
    // context.
    auto sv = ParseHex128(strip(*s));
    if (!tv || !sv) return Corrupted();
    SpanContext c;
    c.trace_id_high = tv->first;
    c.trace_id = tv->second;
    c.span_id = sv->second;
    if (auto p = Find(carrier, h_.parent_id)) {
      if (auto pv = ParseHex128(strip(*p))) c.parent_id = pv->second;
    }
    c.baggage = Baggage(carrier, h_.baggage_prefix);
    return c;
  }

 private:
  HaystackHeaders h_;
};

class TraceContextPropagator final : public Propagator {
 public:
  core::Status Inject(const SpanContext& c, Carrier& carrier) const override {
    auto value = fmt::format("00-{}-{}-{:02x}", TraceIDHex(c.trace_id_high, c.trace_id, false), Hex64(c.span_id),
                             c.sampled ? 1 : 0);
    carrier.Set("Traceparent", value);
    carrier.Set("Elastic-Apm-Traceparent", value);
    return core::Ok();
  }
  core::Result<SpanContext> Extract(const Carrier& carrier) const override {
    auto v = Find(carrier, "Traceparent");
    if (!v) v = Find(carrier, "Elastic-Apm-Traceparent");
    if (!v) return NotFound();
    // The length is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, which puts the dashes at 2, 35 and 52. It is
    // tested first so that the indexing and the fixed substrings below stay within the string.
    if (v->size() != 55 || (*v)[2] != '-' || (*v)[35] != '-' || (*v)[52] != '-') return Corrupted();
    auto t = ParseHex128(std::string_view(*v).substr(3, 32));
    auto s = ParseHex64(std::string_view(*v).substr(36, 16));
    auto f = ParseHex64(std::string_view(*v).substr(53, 2));
    if (!t || !s || !f) return Corrupted();
    SpanContext c;
    c.trace_id_high = t->first;
    c.trace_id = t->second;
    c.span_id = *s;
    c.sampled = (*f & 1) != 0;
    return c;
  }
};

// Its spans have zero identifiers and are unsampled, so Finish never reports them, and a real
// tracer given such a context as parent starts a new trace.
class NoopTracerImpl final : public Tracer {
 public:
  SpanPtr StartSpan(std::string_view name, StartSpanOptions) override {
    SpanData d;
    d.operation_name = std::string(name);
    d.context.sampled = false;
    return std::make_shared<Span>(shared_from_this(), std::move(d));
  }
  core::Status Inject(const SpanContext&, Carrier&) override { return core::Ok(); }
  core::Result<SpanContext> Extract(const Carrier&) override { return NotFound(); }
  void Report(SpanData) override {}
  void Flush() override {}
};

// One condition variable serves both the worker and callers waiting in Flush, hence notify_all:
// notify_one could wake the wrong side. `send` and `on_error` run on the worker without the lock,
// so spans can still be queued meanwhile. They must not call Flush, which would wait for the
// worker itself.
class BatchReporter final : public Reporter {
 public:
  BatchReporter(SendFn send, ErrorFn on_error, std::chrono::milliseconds interval, size_t batch, size_t queue)
      : send_(std::move(send)), on_error_(std::move(on_error)), interval_(interval), batch_(batch), queue_(queue) {
    // Started in the constructor body, once the members that Loop uses are initialised.
    thread_ = std::thread([this] { Loop(); });
  }
  ~BatchReporter() override { (void)Close(); }

  void Report(SpanData span) override {
    {
      std::lock_guard lock(mu_);
      if (closed_ || pending_.size() >= queue_) return;  // a full queue drops the span
      pending_.push_back(std::move(span));
    }
    cv_.notify_all();
  }

  // Takes a ticket and waits until the worker has served it, so spans queued before the call have
  // been handed to `send` on return, whether or not it succeeded. After the worker has stopped, it
  // returns at once.
  void Flush() override {
    std::unique_lock lock(mu_);
    uint64_t want = ++flush_requests_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return flushed_ >= want || stopped_; });
  }

  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return core::Ok();
      closed_ = true;
    }
    cv_.notify_all();
    // The join waits for the last batch. The destructor relies on it too, since destroying a
    // joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    return core::Ok();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // A timeout also falls through, so a partly filled batch waits about one interval at most;
      // an idle pass sends nothing.
      cv_.wait_for(lock, interval_, [&] { return closed_ || pending_.size() >= batch_ || flush_requests_ > flushed_; });
      // Read under the same lock as the drain. If ticket 5 arrives while 4 is being sent, flushed_
      // becomes 4, the wait condition is still true, and the next pass serves 5. Reading it after
      // the send would release that caller before its spans were sent.
      uint64_t serving = flush_requests_;
      std::vector<SpanData> spans(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
      pending_.clear();
      bool closing = closed_;
      lock.unlock();
      if (!spans.empty()) {
        // A failed batch is not queued again; the error goes to the callback if there is one.
        if (auto s = send_(std::move(spans)); !s && on_error_) on_error_(s.error());
      }
      lock.lock();
      flushed_ = serving;
      cv_.notify_all();
      // `closing` was read together with the drain. A Close that arrives during the send is
      // therefore seen on the next pass, which still sends what was queued before it.
      if (closing && pending_.empty()) {
        stopped_ = true;
        cv_.notify_all();
        return;
      }
    }
  }

  SendFn send_;
  ErrorFn on_error_;
  std::chrono::milliseconds interval_;
  size_t batch_, queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> pending_;
  bool closed_ = false;
  bool stopped_ = false;
  uint64_t flush_requests_ = 0;
  uint64_t flushed_ = 0;
  std::thread thread_;
};

class ReporterCloserImpl final : public Closer {
 public:
  explicit ReporterCloserImpl(std::shared_ptr<Reporter> r) : r_(std::move(r)) {}
  core::Status Close() override { return r_->Close(); }

 private:
  std::shared_ptr<Reporter> r_;
};

}  // namespace

std::shared_ptr<Tracer> NewTracer(TracerOptions options) { return std::make_shared<BasicTracer>(std::move(options)); }
std::shared_ptr<Tracer> NoopTracer() { return std::make_shared<NoopTracerImpl>(); }
std::shared_ptr<Closer> ReporterCloser(std::shared_ptr<Reporter> r) {
  return std::make_shared<ReporterCloserImpl>(std::move(r));
}

std::shared_ptr<Sampler> NewConstSampler(bool d) { return std::make_shared<ConstSampler>(d); }
std::shared_ptr<Sampler> NewProbabilisticSampler(double rate) { return std::make_shared<ProbabilisticSampler>(rate); }
std::shared_ptr<Sampler> NewRateLimitingSampler(double per_second) {
  return std::make_shared<RateLimitingSampler>(per_second);
}

core::Result<std::shared_ptr<Sampler>> NewBoundarySampler(double rate, int64_t salt) {
  // The two ends are answered by constant samplers, so the salt plays no part there.
  if (rate == 0.0) return std::shared_ptr<Sampler>(std::make_shared<ConstSampler>(false));
  if (rate == 1.0) return std::shared_ptr<Sampler>(std::make_shared<ConstSampler>(true));
  // Smaller rates cannot be expressed in steps of 1/10000: 0.00005 would give a threshold of 0 and
  // sample nothing.
  if (rate < 0.0001 || rate > 1) return core::Failf("rate should be 0.0 or between 0.0001 and 1: was {:f}", rate);
  return std::shared_ptr<Sampler>(std::make_shared<BoundarySampler>(rate, salt));
}

std::shared_ptr<Propagator> NewJaegerPropagator(std::string header, std::string prefix) {
  return std::make_shared<JaegerPropagator>(std::move(header), std::move(prefix));
}
std::shared_ptr<Propagator> NewB3Propagator() { return std::make_shared<B3Propagator>(); }
std::shared_ptr<Propagator> NewDatadogPropagator(DatadogHeaders h) {
  return std::make_shared<DatadogPropagator>(std::move(h));
}
std::shared_ptr<Propagator> NewInstanaPropagator() { return std::make_shared<InstanaPropagator>(); }
std::shared_ptr<Propagator> NewHaystackPropagator(HaystackHeaders h) {
  return std::make_shared<HaystackPropagator>(std::move(h));
}
std::shared_ptr<Propagator> NewTraceContextPropagator() { return std::make_shared<TraceContextPropagator>(); }

std::shared_ptr<Reporter> NewBatchReporter(SendFn send, ErrorFn on_error, std::chrono::milliseconds interval,
                                           size_t batch_size, size_t queue_size) {
  return std::make_shared<BatchReporter>(std::move(send), std::move(on_error), interval, batch_size, queue_size);
}

}  // namespace platform::tracing
