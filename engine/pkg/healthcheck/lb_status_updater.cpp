/*
 * Changes the server list through the wrapped balancer first, then mirrors an accepted change into
 * the service's runtime record when there is one. The caller gets the balancer's own status either
 * way.
 */
#include "engine/pkg/healthcheck/lb_status_updater.h"

namespace engine::healthcheck {

platform::core::Status LbStatusUpdater::RemoveServer(const platform::http::URL& u) {
  auto st = balancer_->RemoveServer(u);
  // A refused removal leaves the recorded status as it was.
  if (st && serviceInfo_) serviceInfo_->UpdateServerStatus(u.String(), std::string(kServerDown));
  return st;
}

platform::core::Status LbStatusUpdater::UpsertServer(const platform::http::URL& u, ServerOptions options) {
  auto st = balancer_->UpsertServer(u, options);
  if (st && serviceInfo_) serviceInfo_->UpdateServerStatus(u.String(), std::string(kServerUp));
  return st;
}

std::shared_ptr<LbStatusUpdater> NewLBStatusUpdater(std::shared_ptr<BalancerHandler> balancer,
                                                    std::shared_ptr<config::runtime::ServiceInfo> serviceInfo) {
  return std::make_shared<LbStatusUpdater>(std::move(balancer), std::move(serviceInfo));
}

}  // namespace engine::healthcheck
