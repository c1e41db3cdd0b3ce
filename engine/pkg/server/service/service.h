// Manager: turns the HTTP services of one applied dynamic configuration into handlers. A
// load-balancer service becomes a server balancer in front of the reverse proxy, a weighted
// service a weighted balancer over other services, a mirroring service a main service with
// mirrors. Errors of a service are recorded on its runtime info as critical; services that refer
// to each other in a cycle all get the cycle's error and are left out.
//
//   Manager m(pool, registry, roundTripper, runtimeConfig->Services);
//   auto h = m.BuildHTTP(routerCtx, "whoami", modifier);   // "whoami@<provider of ctx>"
//   ...                                                    // every router of the configuration
//   m.LaunchHealthCheck();
//
// A manager is built and used by the one task that applies a configuration: its maps take no
// lock. The handlers it returns serve from every loop at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/runtime/service_path.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/middlewares/customerrors/customerrors.h"
#include "engine/pkg/safe/pool.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/url.h"

namespace engine::healthcheck {
class Balancers;
}

namespace engine::server::service {

// Changes an upstream answer in place before it is written (the response part of the
// router's headers middlewares); the request is the one sent upstream. None: no change (pass
// ResponseModifier(), since a bare nullptr also fits the error pages' overload).
using ResponseModifier = platform::http::ResponseModifier;

// What the router manager and the middleware builder build services with.
class serviceManager : public middlewares::customerrors::serviceBuilder {
 public:
  ~serviceManager() override = default;
  // The handler of the named service (qualified with the context's provider when it has no
  // "@"); every call builds new balancers (the forwarders behind them may be shared).
  virtual platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                                       const std::string& serviceName,
                                                                       ResponseModifier responseModifier) = 0;
  // Hands the balancers built so far to the process-wide health checker; once per
  // configuration, after every router was built.
  virtual void LaunchHealthCheck() = 0;

  // For the middleware builder's error pages, whose modifier sees only the response.
  platform::core::Result<platform::http::HandlerPtr> BuildHTTP(
      const platform::core::Context& ctx, const std::string& serviceName,
      middlewares::customerrors::ResponseModifier responseModifier) final;
};

class Manager final : public serviceManager {
 public:
  // `routinePool` (where mirror copies run) must outlive the manager and its handlers.
  // `configs` is the runtime configuration's Services: the records are read through it and
  // errors and server statuses recorded on its infos.
  Manager(safe::Pool& routinePool, std::shared_ptr<metrics::Registry> metricsRegistry,
          std::shared_ptr<platform::http::RoundTripper> defaultRoundTripper,
          config::runtime::InfoMap<config::runtime::ServiceInfo> configs);
  ~Manager() override;

  platform::core::Result<platform::http::HandlerPtr> BuildHTTP(const platform::core::Context& ctx,
                                                               const std::string& serviceName,
                                                               ResponseModifier responseModifier) override;
  void LaunchHealthCheck() override;
  using serviceManager::BuildHTTP;

  // The server balancers built per qualified service name, in build order.
  const std::map<std::string, std::shared_ptr<healthcheck::Balancers>>& balancers() const { return balancers_; }

 private:
  platform::core::Result<platform::http::HandlerPtr> getLoadBalancerServiceHandler(
      const platform::core::Context& ctx, const std::string& serviceName,
      const std::shared_ptr<config::runtime::ServiceInfo>& info, const ResponseModifier& responseModifier);
  // The forwarder of a servers service with its metrics, access-log fields and pipelining: what
  // the service's balancers send to.
  platform::core::Result<platform::http::HandlerPtr> getServiceForwarder(
      const platform::core::Context& ctx, const std::string& serviceName,
      const config::dynamic::ServersLoadBalancer& service, const ResponseModifier& responseModifier);
  platform::core::Result<platform::http::HandlerPtr> getWRRServiceHandler(const platform::core::Context& ctx,
                                                                          const std::string& serviceName,
                                                                          config::dynamic::WeightedRoundRobin& config,
                                                                          const ResponseModifier& responseModifier);
  platform::core::Result<platform::http::HandlerPtr> getMirrorServiceHandler(const platform::core::Context& ctx,
                                                                             const config::dynamic::Mirroring& config,
                                                                             const ResponseModifier& responseModifier);

  safe::Pool& routinePool_;
  std::shared_ptr<metrics::Registry> metricsRegistry_;
  std::shared_ptr<platform::http::BufferPool> bufferPool_;
  std::shared_ptr<platform::http::RoundTripper> defaultRoundTripper_;
  std::map<std::string, std::shared_ptr<healthcheck::Balancers>> balancers_;
  // Server URLs parsed for this configuration's balancers, by their text: a service that many
  // routers use gets a balancer for each, each from the same servers.
  std::map<std::string, platform::http::URL, std::less<>> serverURLs_;
  // The forwarders built without a response modifier, by qualified service name: each router's
  // use of a service gets a balancer of its own (its rotation and server statuses), all of them
  // in front of the same forwarder.
  std::map<std::string, platform::http::HandlerPtr, std::less<>> sharedForwarders_;
  config::runtime::InfoMap<config::runtime::ServiceInfo> configs_;
  // The services the current build is inside of: a reference back to one of them is a cycle.
  config::runtime::ServicePath building_;
};

std::unique_ptr<Manager> NewManager(config::runtime::InfoMap<config::runtime::ServiceInfo> configs,
                                    safe::Pool& routinePool, std::shared_ptr<metrics::Registry> metricsRegistry,
                                    std::shared_ptr<platform::http::RoundTripper> defaultRoundTripper);

}  // namespace engine::server::service
