/*
 * A background thread fetches the strategy of a service as JSON, turns it into a sampler and swaps
 * that into an atomic pointer, which IsSampled reads without taking a mutex. Two mutexes keep
 * apart two concerns: updateMu_ serialises whole fetches, while mu_ guards only the stop flag and
 * the wait between polls. The poller gives up mu_ while it fetches, so Stop can set the flag at
 * any time, though its join still waits for a fetch under way.
 */
#include "engine/pkg/tracing/jaeger/remote_sampler.h"

#include <optional>

#include "engine/pkg/log/log.h"
#include "platform/json/json.h"
#include "platform/wirehttp/wirehttp.h"

namespace engine::tracing::jaeger {

namespace core = platform::core;
namespace ot = platform::tracing;

namespace {

// The number under `key` of `object`, when it is one.
std::optional<double> numberAt(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  if (v == nullptr) return std::nullopt;
  // JSON numbers are parsed into three kinds: 1.0 is a double but 1 is an integer, and both must
  // work as a rate. A number written as a string counts as missing.
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Null for a missing key and for a value of another kind alike; otherwise the pointer refers into
// the caller's document.
const json::object* objectAt(const json::object& object, std::string_view key) {
  const auto* v = object.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace

core::Result<std::shared_ptr<ot::Sampler>> SamplerFromStrategy(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return core::Failf("invalid sampling strategy {:?}: not a JSON object", text);
  const auto& strategy = doc.get_object();
  // The "strategyType" text is not consulted: the sections present decide, in this order. A
  // section without its number falls through to the next, so an empty "operationSampling" beside a
  // "samplingRate" of 0.5 gives 0.5.
  if (const auto* ops = objectAt(strategy, "operationSampling")) {
    if (auto p = numberAt(*ops, "defaultSamplingProbability")) return ot::NewProbabilisticSampler(*p);
  }
  if (const auto* p = objectAt(strategy, "probabilisticSampling")) {
    if (auto rate = numberAt(*p, "samplingRate")) return ot::NewProbabilisticSampler(*rate);
  }
  if (const auto* r = objectAt(strategy, "rateLimitingSampling")) {
    if (auto per_second = numberAt(*r, "maxTracesPerSecond")) return ot::NewRateLimitingSampler(*per_second);
  }
  return core::Failf("unsupported sampling strategy {:?}", text);
}

RemoteSampler::RemoteSampler(std::string serviceName, std::string serverURL, double initialRate,
                             std::chrono::milliseconds refreshInterval)
    : url_(serverURL + (serverURL.find('?') == std::string::npos ? "?" : "&") +
           "service=" + platform::wirehttp::QueryEscape(serviceName)),
      interval_(refreshInterval),
      current_(ot::NewProbabilisticSampler(initialRate)) {
  // Started in the body, when the URL, the interval and the first sampler that the thread uses are
  // already set.
  poller_ = std::thread([this] { poll(); });
}

RemoteSampler::~RemoteSampler() { Stop(); }

void RemoteSampler::Stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the poller's check
    // of the flag and its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A second call finds nothing to join, and a thread cannot join itself, hence both conditions.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
}

// The loaded shared pointer keeps the sampler alive for this call even if Update replaces it
// meanwhile.
bool RemoteSampler::IsSampled(uint64_t trace_id) { return current_.load()->IsSampled(trace_id); }

core::Status RemoteSampler::Update() {
  std::lock_guard lock(updateMu_);
  auto res = platform::wirehttp::Get(url_, std::chrono::seconds(5));
  if (!res) return core::Failure(core::Error("unable to fetch sampling strategy: " + res.error().What(), res.error()));
  if (res->status != 200) {
    return core::Failf("unable to fetch sampling strategy: status code {} from {}: {}", res->status, url_, res->body);
  }
  // An unchanged strategy keeps its sampler (and a rate limiter its balance).
  if (res->body == lastStrategy_) return core::Ok();
  auto sampler = SamplerFromStrategy(res->body);
  if (!sampler) return core::Failure(sampler.error());
  // Reached only after successful parsing, so a bad answer changes neither the sampler nor the
  // remembered text.
  current_.store(std::move(*sampler));
  lastStrategy_ = res->body;
  return core::Ok();
}

void RemoteSampler::poll() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    if (auto st = Update(); !st) {
      log::WithoutContext()
          .WithField("tracingProviderName", "jaeger")
          .Debugf("Tracing jaeger error: {}", st.error().What());
    }
    lock.lock();
    // The predicate is tested before waiting, so a Stop that came during Update ends the loop at
    // once instead of after a full interval.
    wake_.wait_for(lock, interval_, [this] { return stopping_; });
  }
}

std::shared_ptr<RemoteSampler> NewRemoteSampler(std::string serviceName, std::string serverURL, double initialRate,
                                                std::chrono::milliseconds refreshInterval) {
  return std::make_shared<RemoteSampler>(std::move(serviceName), std::move(serverURL), initialRate, refreshInterval);
}

}  // namespace engine::tracing::jaeger
