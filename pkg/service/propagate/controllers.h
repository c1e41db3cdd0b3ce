// The proxy side of the propagation services: one task-controller factory per kind. A factory
// decodes its task's data, hands it to the proxy component that owns it and returns a
// controller that does nothing; a failure fails the task and applies nothing.
//
// Tasks of one service may be built out of order (a replaced task and its replacement); every
// factory applies a task only when its definition version is not older than the one it
// applied last for that service, so an older configuration never overwrites a newer one.
//
//   auto factories = ProxyFactories(ProxyTargets{.server = &server, .info = &infoStore});
//   cluster::Executor executor(std::move(factories), {{"role", "ingress"}});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/acme/store.h"
#include "pkg/cluster/executor.h"
#include "pkg/config/dynamic/payload.h"
#include "pkg/config/static/static.h"
#include "pkg/info/info.h"

namespace ombrix::lunet::topology {
// Only named here: its header brings the mesh topology, the Kubernetes objects and Boost.JSON,
// which the units that include this one (the proxy-node server, its ACME stores) do not use.
class Updater;
}  // namespace ombrix::lunet::topology

namespace ombrix::service::propagate {

// The proxy-node server as the static and dynamic tasks see it.
class Server {
 public:
  virtual ~Server() = default;
  virtual void ApplyDynamic(const config::dynamic::Configuration& configuration) = 0;
  virtual void ApplyStatic(const config::static_::Config& configuration) = 0;
};

// The ACME challenge store of a proxy, as the "acmechallenges" task sees it: replaced whole.
class ChallengeApplier {
 public:
  virtual ~ChallengeApplier() = default;
  virtual void ApplyChallenges(std::optional<std::map<std::string, std::map<std::string, std::string>>> http,
                               std::optional<std::map<std::string, ::engine::provider::acme::Certificate>> tls) = 0;
};

// The newest definition version applied per service; shared by a proxy's factories.
class VersionGate {
 public:
  // Runs `apply` unless the task is older than the last one applied for its service; returns
  // whether it ran. Applies run one at a time.
  bool Apply(const platform::orchestration::api::Task& task, const std::function<void()>& apply);

 private:
  std::mutex mu_;
  std::map<std::string, std::uint64_t> applied_;
};

using Factories = std::map<std::string, cluster::ControllerFactory, std::less<>>;

cluster::ControllerFactory NewDynamicControllerFactory(Server& server, std::shared_ptr<VersionGate> gate,
                                                       engine::log::Logger logger);
cluster::ControllerFactory NewStaticControllerFactory(Server& server, std::shared_ptr<VersionGate> gate,
                                                      engine::log::Logger logger);
cluster::ControllerFactory NewClusterInfoControllerFactory(info::Updater& updater, std::shared_ptr<VersionGate> gate,
                                                           engine::log::Logger logger);
// Decodes the task payload as JSON of StoredChallengeData and applies it to `store`.
cluster::ControllerFactory NewChallengesControllerFactory(ChallengeApplier& store, std::shared_ptr<VersionGate> gate,
                                                          engine::log::Logger logger);

// "meshtopology" on ingress proxies: the payload is the JSON form of a mesh topology.
cluster::ControllerFactory NewMeshTopologyControllerFactory(lunet::topology::Updater& updater,
                                                            std::shared_ptr<VersionGate> gate,
                                                            engine::log::Logger logger);

struct ProxyTargets {
  Server* server = nullptr;                // required
  info::Updater* info = nullptr;           // ingress proxies only
  ChallengeApplier* challenges = nullptr;  // ingress proxies only
  engine::log::Logger logger = engine::log::Logger::New();
};

// The factories a proxy registers with its executor: "dynamic" and "static" over the server,
// "clusterinfo" when a cluster-information store is given and "acmechallenges" when a
// challenge store is given (ingress proxies).
Factories ProxyFactories(const ProxyTargets& targets);

}  // namespace ombrix::service::propagate
