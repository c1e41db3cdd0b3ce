// The Jaeger "remote" sampler: samples with the strategy that the sampling server (the Jaeger
// agent's "/sampling" endpoint) gives for the service, fetched at once and then once every
// refresh interval, and probabilistically with the configured rate until one has arrived. A
// strategy that cannot be fetched or read leaves the current one in force.
//
//   auto sampler = NewRemoteSampler("drovane", "http://localhost:5778/sampling", 0.001);
//   bool sampled = sampler->IsSampled(trace_id);   // any loop
//
// IsSampled may be called from every loop at once; the poller runs on a thread of its own,
// which Stop (or the destructor) ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/result.h"
#include "platform/tracing/tracing.h"

namespace engine::tracing::jaeger {

// The sampler that a strategy answer of the sampling server describes: per-operation
// strategies by their default probability (spans are sampled without their operation here),
// else the probabilistic rate, else the rate limit. Fails on an answer that names none.
platform::core::Result<std::shared_ptr<platform::tracing::Sampler>> SamplerFromStrategy(std::string_view json);

class RemoteSampler final : public platform::tracing::Sampler {
 public:
  RemoteSampler(std::string serviceName, std::string serverURL, double initialRate,
                std::chrono::milliseconds refreshInterval);
  ~RemoteSampler() override;
  RemoteSampler(const RemoteSampler&) = delete;
  RemoteSampler& operator=(const RemoteSampler&) = delete;

  bool IsSampled(uint64_t trace_id) override;
  // Fetches the strategy once and applies it; the poller calls it.
  platform::core::Status Update();
  // Ends the polling; the current strategy stays in force. Idempotent.
  void Stop();

 private:
  void poll();

  const std::string url_;
  const std::chrono::milliseconds interval_;
  std::atomic<std::shared_ptr<platform::tracing::Sampler>> current_;
  std::mutex updateMu_;       // one Update at a time
  std::string lastStrategy_;  // under updateMu_: the text of the strategy in force
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread poller_;
};

inline constexpr std::chrono::minutes kDefaultSamplingRefreshInterval{1};

std::shared_ptr<RemoteSampler> NewRemoteSampler(
    std::string serviceName, std::string serverURL, double initialRate,
    std::chrono::milliseconds refreshInterval = kDefaultSamplingRefreshInterval);

}  // namespace engine::tracing::jaeger
