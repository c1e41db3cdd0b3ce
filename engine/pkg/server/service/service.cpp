/*
 * Turns the services named in the runtime configuration into trees of handlers. BuildHTTP resolves
 * a name and builds one of three kinds: a server list becomes a round-robin balancer in front of a
 * proxy chain, while weighted and mirroring services call BuildHTTP again for their children. The
 * manager keeps parsed URLs, shareable proxy chains and the balancers it made between builds.
 * LaunchHealthCheck works from those balancers, so it has to run after the services are built.
 */
#include "engine/pkg/server/service/service.h"

#include "engine/pkg/healthcheck/balancer.h"
#include "engine/pkg/healthcheck/healthcheck.h"
#include "engine/pkg/healthcheck/lb_status_updater.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/field_handler.h"
#include "engine/pkg/middlewares/emptybackendhandler/emptybackendhandler.h"
#include "engine/pkg/middlewares/metrics/metrics.h"
#include "engine/pkg/middlewares/pipelining/pipelining.h"
#include "engine/pkg/server/cookie/cookie.h"
#include "engine/pkg/server/provider/provider.h"
#include "engine/pkg/server/service/loadbalancer/mirror/mirror.h"
#include "engine/pkg/server/service/loadbalancer/roundrobin/roundrobin.h"
#include "engine/pkg/server/service/loadbalancer/wrr/wrr.h"
#include "engine/pkg/server/service/proxy.h"
#include "lib/alice/alice.h"

namespace engine::server::service {

namespace http = platform::http;
using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Result;
using platform::core::Status;

namespace {

// The round-robin balancer as the health checks act on it.
class roundRobinBalancer final : public healthcheck::BalancerHandler {
 public:
  // Shares ownership of the balancer, so requests and server changes made through this adapter act
  // on the same object.
  explicit roundRobinBalancer(std::shared_ptr<loadbalancer::roundrobin::RoundRobin> rr) : rr_(std::move(rr)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return rr_->ServeHTTP(w, r); }
  // Names the next handler instead of running it. The pointer does not own the balancer and is
  // valid as long as this adapter holds it.
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& /*r*/, http::DispatchScope& /*scope*/) override {
    return rr_.get();
  }
  Status RemoveServer(const http::URL& u) override { return rr_->RemoveServer(u); }
  std::vector<http::URL> Servers() const override { return rr_->Servers(); }
  bool HasServers() const override { return rr_->HasServers(); }
  Status UpsertServer(const http::URL& u, healthcheck::ServerOptions options) override {
    // Weight is the one option the balancer takes; the others are not passed on.
    return rr_->UpsertServer(u, options.Weight);
  }

 private:
  std::shared_ptr<loadbalancer::roundrobin::RoundRobin> rr_;
};

// "lax", "none" and "strict" exactly; anything else sends no SameSite attribute.
cookie::SameSite convertSameSite(std::string_view sameSite) {
  if (sameSite == "none") return cookie::SameSite::kNone;
  if (sameSite == "lax") return cookie::SameSite::kLax;
  if (sameSite == "strict") return cookie::SameSite::kStrict;
  return cookie::SameSite::kDefault;
}

Result<std::shared_ptr<loadbalancer::roundrobin::RoundRobin>> getLoadBalancer(
    const Context& ctx, const std::string& serviceName, const config::dynamic::ServersLoadBalancer& service,
    http::HandlerPtr fwd) {
  auto logger = log::FromContext(ctx);
  logger.Debug("Creating load-balancer");
  std::optional<loadbalancer::roundrobin::StickySession> sticky;
  // Stickiness needs both the section and its cookie; with either missing the balancer gets no
  // sticky session.
  if (service.Sticky && service.Sticky->Cookie) {
    const auto& c = *service.Sticky->Cookie;
    std::string cookieName = cookie::GetName(c.Name, serviceName);
    logger.Debugf("Sticky session cookie name: {}", cookieName);
    sticky = loadbalancer::roundrobin::StickySession{.cookieName = std::move(cookieName),
                                                     .secure = c.Secure,
                                                     .httpOnly = c.HTTPOnly,
                                                     .sameSite = convertSameSite(c.SameSite)};
  }
  return loadbalancer::roundrobin::New(std::move(fwd), std::move(sticky));
}

// `parsed` keeps the URLs parsed so far (a text that does not parse is tried again each time).
Status upsertServers(const Context& ctx, healthcheck::Balancer& lb, const config::dynamic::ServersLoadBalancer& service,
                     std::map<std::string, http::URL, std::less<>>& parsed) {
  auto logger = log::FromContext(ctx);
  for (std::size_t index = 0; index < service.Servers.size(); ++index) {
    const auto& server = service.Servers[index];
    // Lookup is by the text of the URL, so a server used by several routers is parsed once and
    // found here afterwards.
    auto known = parsed.find(server.URL);
    if (known == parsed.end()) {
      auto u = http::ParseURL(server.URL);
      if (!u) return Failf("error parsing server URL {}: {}", server.URL, u.error().What());
      known = parsed.emplace(server.URL, std::move(*u)).first;
    }
    // Checked first to spare the string conversion and the logger field for each server when debug
    // output is off.
    if (logger.Enabled(log::Level::kDebug)) {
      logger.WithField("serverName", std::to_string(index)).Debugf("Creating server {} {}", index, server.URL);
    }
    // Each server gets weight 1, so none is preferred. The first failure ends the loop with
    // earlier servers already added, and the caller then drops the whole balancer.
    if (auto st = lb.UpsertServer(known->second, {.Weight = 1}); !st) {
      return platform::core::Failure(
          Error(fmt::format("error adding server {} to load balancer: {}", server.URL, st.error().What()), st.error()));
    }
  }
  return {};
}

}  // namespace

Result<http::HandlerPtr> serviceManager::BuildHTTP(const Context& ctx, const std::string& serviceName,
                                                   middlewares::customerrors::ResponseModifier responseModifier) {
  ResponseModifier modifier;
  // An empty modifier has to stay empty: wrapped in a lambda it would look set, keep the service
  // from sharing its proxy chain and call an empty function on each response.
  if (responseModifier) {
    modifier = [m = std::move(responseModifier)](http::Response& res, const http::Request&) { return m(res); };
  }
  return BuildHTTP(ctx, serviceName, std::move(modifier));
}

Manager::Manager(safe::Pool& routinePool, std::shared_ptr<metrics::Registry> metricsRegistry,
                 std::shared_ptr<http::RoundTripper> defaultRoundTripper,
                 config::runtime::InfoMap<config::runtime::ServiceInfo> configs)
    : routinePool_(routinePool),
      metricsRegistry_(std::move(metricsRegistry)),
      bufferPool_(newBufferPool()),
      defaultRoundTripper_(std::move(defaultRoundTripper)),
      configs_(std::move(configs)) {}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(config::runtime::InfoMap<config::runtime::ServiceInfo> configs,
                                    safe::Pool& routinePool, std::shared_ptr<metrics::Registry> metricsRegistry,
                                    std::shared_ptr<http::RoundTripper> defaultRoundTripper) {
  return std::make_unique<Manager>(routinePool, std::move(metricsRegistry), std::move(defaultRoundTripper),
                                   std::move(configs));
}

// Builds the handler for one service and, through recursion, for the services it refers to. The
// caller's context matters because an unqualified name is completed with it.
Result<http::HandlerPtr> Manager::BuildHTTP(const Context& rootCtx, const std::string& serviceName,
                                            ResponseModifier responseModifier) {
  Context ctx = log::With(rootCtx, log::Str("serviceName", serviceName));
  std::string qualified = provider::GetQualifiedName(ctx, serviceName);
  // Replaced only after the name was completed with the caller's context; the names of child
  // services are then completed with this one.
  ctx = provider::AddInContext(ctx, qualified);

  auto it = configs_.find(qualified);
  // An entry without a value counts as missing, like a name that is not there.
  if (it == configs_.end() || !it->second) return Failf("the service \"{}\" does not exist", qualified);
  std::shared_ptr<config::runtime::ServiceInfo> info = it->second;
  // Checked before the service joins the path, or it would be found as its own ancestor. With A
  // using B and B using A, the path holds A and B when A comes up again, and the build ends with
  // an error instead of recursing forever.
  if (auto cycle = building_.CycleThrough(qualified); !cycle.empty()) {
    return platform::core::Failure(config::runtime::RecordCycle(configs_, cycle));
  }
  // Keeps the service on the path while its children are built and takes it off on return, so two
  // branches may use the same child without being taken for a cycle.
  config::runtime::ServicePath::Step inside(building_, qualified);

  // Wrapped in a lambda so that the many early returns meet in one place, where a failure is
  // recorded.
  auto handler = [&]() -> Result<http::HandlerPtr> {
    // Exactly one kind must be set: two or more are refused here, and none ends at the last return
    // of the lambda.
    int kinds =
        int(info->LoadBalancer.has_value()) + int(info->Weighted.has_value()) + int(info->Mirroring.has_value());
    if (kinds > 1) {
      return Failf(
          "cannot create service: multi-types service not supported, consider declaring two different pieces of "
          "service instead");
    }
    if (info->LoadBalancer) return getLoadBalancerServiceHandler(ctx, qualified, info, responseModifier);
    if (info->Weighted) return getWRRServiceHandler(ctx, qualified, *info->Weighted, responseModifier);
    if (info->Mirroring) return getMirrorServiceHandler(ctx, *info->Mirroring, responseModifier);
    return Failf("the service \"{}\" does not have any type defined", qualified);
  }();
  // Each level records the failure on its own service. An error in a child therefore also marks
  // the parents that were being built.
  if (!handler) info->AddError(handler.error(), true);
  return handler;
}

Result<http::HandlerPtr> Manager::getLoadBalancerServiceHandler(
    const Context& ctx, const std::string& serviceName, const std::shared_ptr<config::runtime::ServiceInfo>& info,
    const ResponseModifier& responseModifier) {
  auto& service = *info->LoadBalancer;
  // The default is written into the runtime configuration itself, and before the forwarder is
  // built because that step reads it.
  if (!service.PassHostHeader) service.PassHostHeader = true;

  auto chained = getServiceForwarder(ctx, serviceName, service, responseModifier);
  if (!chained) return chained;

  auto rr = getLoadBalancer(ctx, serviceName, service, std::move(*chained));
  if (!rr) return platform::core::Failure(rr.error());

  // The updater gets the service's runtime info along with the balancer, which ties the servers'
  // state to what the configuration shows.
  auto lbsu = healthcheck::NewLBStatusUpdater(std::make_shared<roundRobinBalancer>(std::move(*rr)), info);
  // Servers are added through the updater and not directly to the round-robin balancer, so the
  // updater sees each of them.
  if (auto st = upsertServers(ctx, *lbsu, service, serverURLs_); !st) {
    return platform::core::Failure(Error(
        fmt::format("error configuring load balancer for service {}: {}", serviceName, st.error().What()), st.error()));
  }

  // Reached only when the servers were added, so failed builds leave nothing for the health
  // checks. A service built for several routers has one balancer per build, collected in a list
  // that is created on first use.
  auto& list = balancers_[serviceName];
  if (!list) list = std::make_shared<healthcheck::Balancers>();
  list->push_back(lbsu);

  // The handler wraps the same object that was put in the list, so a server removed by a health
  // check also disappears for requests.
  return middlewares::emptybackendhandler::New(lbsu);
}

Result<http::HandlerPtr> Manager::getServiceForwarder(const Context& ctx, const std::string& serviceName,
                                                      const config::dynamic::ServersLoadBalancer& service,
                                                      const ResponseModifier& responseModifier) {
  // Without a modifier the chain depends on the service alone (its handlers keep no state of
  // their own and no logger), so the routers that use the service share one.
  if (!responseModifier) {
    // The key is the qualified name, so equal short names from different providers do not share a
    // chain.
    if (auto known = sharedForwarders_.find(serviceName); known != sharedForwarders_.end()) return known->second;
  }

  auto fwd = buildProxy(service.PassHostHeader, service.ResponseForwarding, defaultRoundTripper_, bufferPool_,
                        responseModifier);
  if (!fwd) return fwd;

  // The order of the constructors is the order a request meets them: metrics if enabled, then the
  // access log fields, then pipelining and finally the proxy.
  std::vector<lib::alice::Constructor> constructors;
  if (metricsRegistry_ && metricsRegistry_->IsSvcEnabled()) {
    constructors.push_back(middlewares::metrics::WrapServiceHandler(ctx, metricsRegistry_, serviceName));
  }
  constructors.push_back([serviceName](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return middlewares::accesslog::NewFieldHandler(std::move(next), std::string(middlewares::accesslog::ServiceName),
                                                   serviceName, middlewares::accesslog::AddServiceFields);
  });
  auto chained =
      lib::alice::Chain(std::move(constructors)).Then(middlewares::pipelining::New(ctx, std::move(*fwd), "pipelining"));
  // Stored only on success and without a modifier; otherwise one router's changes to responses
  // would also apply to other routers of the service.
  if (chained && !responseModifier) sharedForwarders_.emplace(serviceName, *chained);
  return chained;
}

Result<http::HandlerPtr> Manager::getWRRServiceHandler(const Context& ctx, const std::string& serviceName,
                                                       config::dynamic::WeightedRoundRobin& config,
                                                       const ResponseModifier& responseModifier) {
  // The completed name is written back, so that the runtime configuration shows the one in use.
  if (config.Sticky && config.Sticky->Cookie) {
    config.Sticky->Cookie->Name = cookie::GetName(config.Sticky->Cookie->Name, serviceName);
  }
  auto balancer = loadbalancer::wrr::New(config.Sticky);
  for (const auto& child : config.Services) {
    // Going through BuildHTTP gives children the same name completion and cycle check. The
    // modifier is handed down because it takes effect in the proxies at the leaves.
    auto handler = BuildHTTP(ctx, child.Name, responseModifier);
    // One child that cannot be built fails the whole weighted service; it is not skipped.
    if (!handler) return handler;
    balancer->AddService(child.Name, std::move(*handler), child.Weight);
  }
  return balancer;
}

Result<http::HandlerPtr> Manager::getMirrorServiceHandler(const Context& ctx, const config::dynamic::Mirroring& config,
                                                          const ResponseModifier& responseModifier) {
  // The main service is built first, and without it no mirror is attempted.
  auto serviceHandler = BuildHTTP(ctx, config.Service, responseModifier);
  if (!serviceHandler) return serviceHandler;
  // An absent size limit is passed on as -1, which keeps it apart from a configured 0.
  auto handler = loadbalancer::mirror::New(std::move(*serviceHandler), routinePool_, config.MaxBodySize.value_or(-1));
  for (const auto& mirrorConfig : config.Mirrors) {
    auto mirrorHandler = BuildHTTP(ctx, mirrorConfig.Name, responseModifier);
    if (!mirrorHandler) return mirrorHandler;
    // The mirror handler can refuse an entry together with its percentage, and that fails the
    // whole service.
    if (auto st = handler->AddMirror(std::move(*mirrorHandler), mirrorConfig.Percent); !st) {
      return platform::core::Failure(st.error());
    }
  }
  return handler;
}

// Collects settings for the services that have balancers and a health check, then hands them over
// in one call. Services that were configured but never built have no entry in balancers_ and are
// not checked.
void Manager::LaunchHealthCheck() {
  healthcheck::BackendConfigs backendConfigs;
  for (const auto& [serviceName, balancers] : balancers_) {
    Context ctx = log::With(Context(), log::Str("serviceName", serviceName));
    auto it = configs_.find(serviceName);
    // The balancers are stored under qualified names, so the same key finds the configuration.
    // Entries that no longer lead to a server list are passed over.
    if (it == configs_.end() || !it->second || !it->second->LoadBalancer) continue;
    auto options =
        healthcheck::buildHealthCheckOptions(ctx, balancers, serviceName, it->second->LoadBalancer->HealthCheck);
    // No options means that this service is not to be checked.
    if (!options) continue;
    log::FromContext(ctx).Debugf("Setting up healthcheck for service {} with {}", serviceName, options->String());
    // Checks use the same transport as the proxies, so a server is judged with the same roots and
    // timeouts that real requests meet.
    options->Transport = defaultRoundTripper_;
    backendConfigs[serviceName] = healthcheck::NewBackendConfig(std::move(*options), serviceName);
  }
  // The call is made even with an empty map, so the health checker learns that there is nothing to
  // check.
  healthcheck::GetHealthCheck().SetBackendsConfiguration(Context(), std::move(backendConfigs));
}

}  // namespace engine::server::service
