// Active health checks of load-balancer servers: each service with a health check gets one
// periodic task that probes its servers over HTTP, takes failing ones out of the service's
// balancers and puts them back once they pass again.
//
//   auto opts = healthcheck::buildHealthCheckOptions(ctx, balancers, name, lb.HealthCheck);
//   if (opts) { opts->Transport = round_tripper; backends[name] = NewBackendConfig(*opts, name); }
//   healthcheck::GetHealthCheck().SetBackendsConfiguration({}, std::move(backends));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/dynamic/http_config.h"
#include "engine/pkg/healthcheck/balancer.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/http/client.h"

namespace engine::healthcheck {

// How one service's servers are probed.
struct Options {
  std::map<std::string, std::string> Headers{};  // set on every probe, replacing any value
  std::string Hostname{};                        // the probes' Host when not empty
  std::string Scheme{};                          // replaces the server's scheme when not empty
  std::string Path{};                            // resolved against the server's URL
  int Port = 0;                                  // replaces the server's port when not zero
  bool FollowRedirects = true;                   // false: a redirect answer is judged itself
  std::shared_ptr<platform::http::RoundTripper> Transport{};
  std::chrono::nanoseconds Interval{};
  std::chrono::nanoseconds Timeout{};  // of one probe, redirects included
  std::shared_ptr<Balancer> LB{};

  // "[Hostname: h Headers: map[K:v] Path: /p Port: 0 Interval: 30s Timeout: 5s FollowRedirects:
  // true]"
  std::string String() const;
};

// The options of a service's health check, or none when it has none (no record or no path).
// Bad or inconsistent durations are logged through the context's logger and replaced.
std::optional<Options> buildHealthCheckOptions(const platform::core::Context& ctx, std::shared_ptr<Balancer> lb,
                                               const std::string& backend,
                                               const std::optional<config::dynamic::HealthCheck>& hc);

// A server this check took out, with the weight it is put back with.
struct backendURL {
  platform::http::URL url;
  int weight = 1;
};

// One service's check: its options, its qualified name and the servers it has taken out (in
// the order taken out). Used by one check task at a time.
class BackendConfig : public Options {
 public:
  BackendConfig(Options options, std::string name) : Options(std::move(options)), name(std::move(name)) {}

  const std::string& Name() const noexcept { return name; }
  const std::vector<backendURL>& DisabledURLs() const noexcept { return disabledURLs; }

  // One round: re-probes the servers taken out (putting back those that pass), then probes
  // the balancer's current servers (taking out those that fail). Probes are not tied to any
  // client request; `probeParent` (background by default) only bounds them when the checker
  // shuts down.
  asio::awaitable<void> checkBackend(platform::core::Context probeParent = {});
  // One probe of `server`: fails with "HTTP request failed: ..." or "received error status
  // code: N".
  asio::awaitable<platform::core::Status> checkHealth(const platform::http::URL& server,
                                                      platform::core::Context probeParent = {}) const;
  // The probe request for `server`; fails with "failed to create HTTP request: ...".
  platform::core::Result<platform::http::Request> newRequest(const platform::http::URL& server,
                                                             const platform::core::Context& ctx) const;

 private:
  std::string name;
  std::vector<backendURL> disabledURLs;
};

std::shared_ptr<BackendConfig> NewBackendConfig(Options options, std::string name);

using BackendConfigs = std::map<std::string, std::shared_ptr<BackendConfig>>;

// The checker: runs the check tasks of the configuration applied last, on a loop of its own.
// SetBackendsConfiguration is called from the task that applies configurations; the tasks
// run on the checker's loop. Destroying the checker stops its tasks and its loop; round
// trippers used by its checks must be destroyed before it (their pools live on its loop).
class HealthCheck {
 public:
  HealthCheck();
  ~HealthCheck();
  HealthCheck(const HealthCheck&) = delete;
  HealthCheck& operator=(const HealthCheck&) = delete;

  // Stops the checks of the previous call and starts one task per entry, each first running a
  // round at once and then one per Interval. An empty map leaves no check running.
  void SetBackendsConfiguration(const platform::core::Context& parent, BackendConfigs backends);

  // The backends of the last call.
  BackendConfigs Backends() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The checker of the whole process, made on the first call.
HealthCheck& GetHealthCheck();

}  // namespace engine::healthcheck
