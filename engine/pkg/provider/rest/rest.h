// The REST provider: a client replaces the whole configuration of the provider "rest" with one
// request, PUT /api/providers/rest with the configuration as JSON in the body. The route is
// served by the router CreateRouter returns (the internal service "rest@internal"); the
// configurations it accepts go to the queue that Provide recorded.
//
//   auto rest = std::make_shared<rest::Provider>(static_cfg.Providers->Rest.value());
//   aggregator.AddProvider(rest);                // records the queue when started
//   handlers["rest@internal"] = rest->CreateRouter();
//
// Certificates, keys and CA files in an accepted configuration must be PEM content: a remote
// client never makes the proxy read a local file. On a node where Provide was never called
// (a proxy of a cluster, whose providers run on a controller) a PUT goes to the Forwarder when
// one is set, and is answered with what it says; without one, or once the pool has stopped, a
// PUT is answered 503 without waiting. Accept takes a configuration forwarded from such a node.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/pkg/config/static/provider_records.h"
#include "engine/pkg/provider/provider.h"
#include "platform/asio/asio.h"
#include "platform/http/handler.h"

namespace boost::asio {
class thread_pool;
}

namespace engine::provider::rest {

inline constexpr std::string_view kProviderName = "rest";
// The longest body a PUT may carry.
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;

// Hands an accepted configuration, as compact JSON, to the node that runs the providers. Its
// error's text is the answer's body, with its code as the HTTP status (503 when it has none).
using Forwarder = std::function<asio::awaitable<platform::core::Status>(std::string configuration)>;

// The HTTP status of a refused configuration (undecodable, or naming local files).
inline constexpr int kBadConfigurationStatus = 400;
// The HTTP status when no running provider took the configuration.
inline constexpr int kNotRunningStatus = 503;
inline constexpr std::string_view kNotRunningText = "REST provider is not running on this node";

class Provider final : public provider::Provider, public std::enable_shared_from_this<Provider> {
 public:
  explicit Provider(config::static_::RestProvider settings);
  ~Provider() override;

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Records the queue and the pool's context; starts no task and sends nothing.
  platform::core::Status Provide(MessageChan& out, safe::Pool& pool) override;
  std::string TypeName() const override { return "rest.Provider"; }
  platform::core::Result<std::string> SettingsJSON() const override;

  // A request router with one route, PUT "/api/providers/{provider}", served by this provider
  // (which the router keeps alive). Other requests get the router's own 404 or 405 answers.
  platform::http::HandlerPtr CreateRouter();

  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Where PUTs go while no queue is recorded; set before the router serves.
  void SetForwarder(Forwarder forwarder) { forwarder_ = std::move(forwarder); }

  // A configuration forwarded from another node (JSON, as a PUT carries it): decoded, checked
  // and sent on the recorded queue, waiting while it is full until `ctx` or the pool ends. The
  // error carries kBadConfigurationStatus or kNotRunningStatus as its code. Blocks: call it
  // from a thread of its own, never from an event loop.
  platform::core::Status Accept(std::string_view configuration, const platform::core::Context& ctx);

  const config::static_::RestProvider& Settings() const { return settings_; }

 private:
  // Sends on the recorded queue, waiting while it is full until the request or the pool ends;
  // runs on the provider's own thread, never on an event loop.
  bool send(config::dynamic::Message message, const platform::core::Context& request_ctx);

  config::static_::RestProvider settings_;
  std::mutex mu_;
  MessageChan* configurationChan_ = nullptr;  // guarded by mu_
  platform::core::Context poolCtx_;           // guarded by mu_
  std::unique_ptr<boost::asio::thread_pool> sender_;
  Forwarder forwarder_;
};

}  // namespace engine::provider::rest
