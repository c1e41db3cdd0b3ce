// ProxyNode: what a proxy process runs of the configuration road, in one piece for the proxy
// start-up: the proxy-node server over its router factory, the cluster-information store of
// an ingress proxy, and the task-controller factories that feed them.
//
//   ProxyNode proxy("ingress", loops, logger);
//   cluster::Executor executor(proxy.Factories(), {{"role", "ingress"}});
//   ... join the cluster with the executor ...
//   proxy.Start();   // once the node has joined
//   proxy.Stop();    // when the process ends
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/drovane/acme/stores.h"
#include "pkg/drovane/router_factory.h"
#include "pkg/drovane/server.h"
#include "pkg/info/info.h"
#include "pkg/service/propagate/controllers.h"

namespace ombrix::drovane {

// The static configuration a proxy's server starts on, before the controllers send theirs: the
// version check on, 200 idle connections per upstream host, a 2 s providers throttle and a 1 h
// clean-up grace period, and no entry point, so nothing is served until the first "static"
// task arrives.
config::static_::Config ProxyDefaults();

class ProxyNode {
 public:
  // `role` is "ingress" or "mesh"; only an ingress proxy keeps cluster information. The
  // features (an ingress proxy's features server and estimator) must outlive the node.
  ProxyNode(std::string role, std::vector<asio::any_io_executor> loops, ::engine::log::Logger logger,
            service::ClusterAPIBuilder clusterAPI = {}, DistributedFeatures features = {});
  // A proxy whose server builds its routers with `routerFactory` instead of the ingress
  // factory (a mesh proxy's, which lives above this package).
  ProxyNode(std::string role, std::unique_ptr<RouterFactoryDelegate> routerFactory,
            std::vector<asio::any_io_executor> loops, ::engine::log::Logger logger);

  // "dynamic" and "static" (and "clusterinfo" and "acmechallenges" on an ingress proxy) for
  // the executor.
  ::ombrix::service::propagate::Factories Factories();

  void Start() { server_->Start(); }
  void Stop() { server_->Stop(); }

  Server& GetServer() { return *server_; }
  info::Store& Info() { return info_; }
  // The pending ACME challenges an ingress proxy answers; null on a mesh proxy.
  const std::shared_ptr<acme::ServerChallengeStore>& Challenges() const { return challenges_; }
  const std::string& Role() const { return role_; }

 private:
  std::string role_;
  ::engine::log::Logger logger_;
  info::Store info_;
  std::shared_ptr<acme::ServerChallengeStore> challenges_;
  std::unique_ptr<RouterFactoryDelegate> factory_;
  std::unique_ptr<Server> server_;
};

}  // namespace ombrix::drovane
