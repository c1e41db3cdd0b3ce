// RouterFactory: the ingress proxy's router builder. Each static configuration rebuilds what
// derives from it (entry points by protocol, metrics registry, access log, service manager
// factory, entry-point chains, the LDAP clients and JWT key sets of its authentication
// sources); each dynamic configuration becomes one TCP router per TCP
// entry point and one UDP handler per UDP entry point, which the Server switches in; the
// routers' middlewares come from the plugin builder (plugin kinds and chains) around the
// engine's builder.
//
//   RouterFactory factory(&info_store, logger);
//   factory.ApplyStatic(config);
//   auto [tcp, udp] = factory.CreateRouters(dynamic);
//
// ApplyStatic and CreateRouters are called under the Server's lock; the factory's own
// read-write lock keeps a CreateRouters on the state it started with. A replaced access log is
// closed once the last handler tree that writes to it is gone.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/acme/store.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/routerfactory/router_factory.h"
#include "engine/pkg/tls/tls_manager.h"
#include "pkg/config/dynamic/payload.h"
#include "pkg/config/static/static.h"
#include "pkg/distributed/api/estimator.h"
#include "pkg/distributed/api/server.h"
#include "pkg/drovane/service/service.h"
#include "pkg/info/info.h"

namespace ombrix::drovane {

using TCPRouters = std::map<std::string, std::shared_ptr<::engine::tcp::Router>>;
using UDPHandlers = std::map<std::string, ::engine::udp::HandlerPtr>;

// What the Server asks of a router builder.
class RouterFactoryDelegate {
 public:
  virtual ~RouterFactoryDelegate() = default;
  virtual void ApplyStatic(const config::static_::Config& config) = 0;
  virtual std::pair<TCPRouters, UDPHandlers> CreateRouters(const config::dynamic::Configuration& config) = 0;
};

// What the distributed limit middlewares count with: the features server of an ingress proxy
// as rate limiter and its estimator as in-flight tracker. Null where the proxy has none; the
// distributed kinds then fail visibly. The same server forwards what the REST provider's route
// accepts to the controller that runs the providers; without it such a PUT is answered 503.
struct DistributedFeatures {
  distributed::api::IFRTracker* stateEstimator = nullptr;
  distributed::api::Limiter* rateLimit = nullptr;
  distributed::api::RESTForwarder* rest = nullptr;
};

class RouterFactory final : public RouterFactoryDelegate {
 public:
  // `info` (may be null) and the features must outlive the factory. With `challenges` (ingress
  // proxies), every static configuration's certificate resolvers answer the ACME challenges it
  // holds: HTTP-01 on the entry point each resolver names, TLS-ALPN-01 in the TLS handshakes.
  RouterFactory(const info::Getter* info, ::engine::log::Logger logger, service::ClusterAPIBuilder clusterAPI = {},
                std::shared_ptr<::engine::provider::acme::ChallengeStore> challenges = nullptr,
                DistributedFeatures features = {});
  ~RouterFactory() override;

  void ApplyStatic(const config::static_::Config& config) override;
  std::pair<TCPRouters, UDPHandlers> CreateRouters(const config::dynamic::Configuration& config) override;

  std::vector<std::string> EntryPointsTCP() const;
  std::vector<std::string> EntryPointsUDP() const;

 private:
  // Everything one static configuration gives; replaced whole.
  struct generation;
  void installChallengeAnswers(generation& gen);

  std::unique_ptr<::engine::safe::Pool> pool_;
  const info::Getter* info_;
  ::engine::log::Logger logger_;
  service::ClusterAPIBuilder clusterAPI_;
  DistributedFeatures features_;
  std::shared_ptr<::engine::tls::Manager> tlsManager_;
  std::shared_ptr<::engine::provider::acme::ChallengeStore> challenges_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<generation> current_;
};

}  // namespace ombrix::drovane
