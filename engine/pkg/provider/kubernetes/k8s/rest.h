// RESTClient: requests to a Kubernetes API server over the platform HTTP client: bearer token,
// TLS with the configured authority, JSON bodies, Status answers turned into status errors
// (errors.h), token-bucket limiting of every request but watches, and watch streams read
// event by event.
//
//   auto rest = k8s::RESTClient::New(cfg);
//   auto body = (*rest)->Do({.Path = "/api/v1/namespaces/default/services/web"});
//   co_await (*rest)->WatchAsync(req, ctx, [](const json::value& ev) { ...; return true; });
//
// The client runs its own event loop on a thread of its own; the Async forms run there (the
// informers' tasks do), the blocking Do may be called from any other thread. Destroy the client
// from outside its loop, after the tasks that use it have ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace platform::http {
class Client;
}

namespace engine::provider::kubernetes::k8s {

struct APIRequest {
  std::string Verb = "GET";
  // Below the server address's own path: "/api/v1/namespaces/a/services".
  std::string Path{};
  std::vector<std::pair<std::string, std::string>> Query{};
  std::optional<std::string> Body{};
  std::string ContentType = "application/json";
  // Sent as the "timeout" parameter when set; also bounds the request unless it is a watch.
  std::chrono::nanoseconds Timeout{0};
};

// Gives `cfg` the token bucket its clients share: kept when the configuration brings one,
// else made from QPS and Burst. Fails when QPS is above 0 and Burst is not.
platform::core::Status ApplyRateLimiter(RESTConfig& cfg);

class RESTClient {
 public:
  static platform::core::Result<std::shared_ptr<RESTClient>> New(RESTConfig cfg);
  ~RESTClient();
  RESTClient(const RESTClient&) = delete;
  RESTClient& operator=(const RESTClient&) = delete;

  // The answer's body for a 2xx status; otherwise the status error of the server's answer.
  asio::awaitable<platform::core::Result<std::string>> DoAsync(APIRequest req, platform::core::Context ctx);
  // Blocking form; fails at once when called on the client's own loop.
  platform::core::Result<std::string> Do(APIRequest req, const platform::core::Context& ctx = {});

  // Streams the watch events ({"type":..., "object":...}) of `req` (sent with "watch=true") to
  // `fn` until the server ends the stream, `fn` returns false or `ctx` ends; a failed request
  // gives its status error.
  using EventFn = std::function<bool(const json::value& event)>;
  asio::awaitable<platform::core::Status> WatchAsync(APIRequest req, platform::core::Context ctx, EventFn fn);

  asio::io_context& Loop() { return *io_; }
  const RESTConfig& Config() const { return config_; }

 private:
  explicit RESTClient(RESTConfig cfg);
  std::string URLFor(const APIRequest& req) const;
  asio::awaitable<void> WaitForToken(const platform::core::Context& ctx);

  RESTConfig config_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<platform::http::Client> http_;
  std::thread thread_;
};

}  // namespace engine::provider::kubernetes::k8s
