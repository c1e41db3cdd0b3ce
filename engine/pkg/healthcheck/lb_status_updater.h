// LbStatusUpdater: a server balancer that records each server's "UP" or "DOWN" in its
// service's runtime record (read by the API) whenever the balancer accepts an upsert or a
// removal. Serving and the server list pass through.
//
//   auto lb = healthcheck::NewLBStatusUpdater(round_robin, runtime_config.Services.at(name));
//   lb->UpsertServer(url, {});   // the service's info now shows url as "UP"
#pragma once

#include <memory>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/healthcheck/balancer.h"
#include "platform/asio/asio.h"

namespace engine::healthcheck {

inline constexpr std::string_view kServerUp = "UP";
inline constexpr std::string_view kServerDown = "DOWN";

class LbStatusUpdater final : public BalancerHandler {
 public:
  // `serviceInfo` may be null: nothing is recorded then.
  LbStatusUpdater(std::shared_ptr<BalancerHandler> balancer, std::shared_ptr<config::runtime::ServiceInfo> serviceInfo)
      : balancer_(std::move(balancer)), serviceInfo_(std::move(serviceInfo)) {}

  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r) override {
    return balancer_->ServeHTTP(w, r);
  }
  platform::http::Handler* Dispatch(platform::http::ResponseWriter& /*w*/, platform::http::Request& /*r*/,
                                    platform::http::DispatchScope& /*scope*/) override {
    return balancer_.get();
  }
  std::vector<platform::http::URL> Servers() const override { return balancer_->Servers(); }
  bool HasServers() const override { return balancer_->HasServers(); }
  platform::core::Status RemoveServer(const platform::http::URL& u) override;
  platform::core::Status UpsertServer(const platform::http::URL& u, ServerOptions options) override;

 private:
  const std::shared_ptr<BalancerHandler> balancer_;
  const std::shared_ptr<config::runtime::ServiceInfo> serviceInfo_;
};

std::shared_ptr<LbStatusUpdater> NewLBStatusUpdater(std::shared_ptr<BalancerHandler> balancer,
                                                    std::shared_ptr<config::runtime::ServiceInfo> serviceInfo);

}  // namespace engine::healthcheck
