/*
 * Assembles the parts of a proxy process and hands out the task controllers that feed them. A
 * constructor settles the router factory first and then builds the server on it; the server
 * applies the static defaults at once, so the factory must be ready by then. Later configurations
 * reach that same server through what Factories returns.
 */
#include "pkg/drovane/proxy.h"

#include "pkg/service/propagate/specs.h"

namespace ombrix::drovane {

config::static_::Config ProxyDefaults() {
  namespace engine_static = ::engine::config::static_;
  config::static_::Config cfg;
  cfg.Configuration.Global = engine_static::Global{.CheckNewVersion = true, .SendAnonymousUsage = false};
  cfg.Configuration.ServersTransport = engine_static::ServersTransport{};
  cfg.Configuration.ServersTransport->MaxIdleConnsPerHost = 200;
  cfg.Configuration.Providers = engine_static::Providers{};
  cfg.Configuration.Providers->ProvidersThrottleDuration = std::chrono::seconds(2);
  cfg.Cluster.emplace().Cleanup.emplace().GracePeriod = std::chrono::hours(1);
  return cfg;
}

ProxyNode::ProxyNode(std::string role, std::vector<asio::any_io_executor> loops, ::engine::log::Logger logger,
                     service::ClusterAPIBuilder clusterAPI, DistributedFeatures features)
    : role_(std::move(role)), logger_(std::move(logger)) {
  const bool ingress = role_ == ::ombrix::service::propagate::kRoleIngress;
  if (ingress) challenges_ = std::make_shared<acme::ServerChallengeStore>();
  // The challenge store has to exist before this call, which copies the shared pointer, so that
  // the factory and the controllers see the same challenges. For other roles it stays null and the
  // factory installs no challenge answers.
  factory_ = std::make_unique<RouterFactory>(ingress ? &info_ : nullptr, logger_, std::move(clusterAPI), challenges_,
                                             features);
  server_ = std::make_unique<Server>(ProxyDefaults(), *factory_, logger_, std::move(loops));
}

ProxyNode::ProxyNode(std::string role, std::unique_ptr<RouterFactoryDelegate> routerFactory,
                     std::vector<asio::any_io_executor> loops, ::engine::log::Logger logger)
    : role_(std::move(role)), logger_(std::move(logger)), factory_(std::move(routerFactory)) {
  server_ = std::make_unique<Server>(ProxyDefaults(), *factory_, logger_, std::move(loops));
}

::ombrix::service::propagate::Factories ProxyNode::Factories() {
  const bool ingress = role_ == ::ombrix::service::propagate::kRoleIngress;
  // The server, info and challenges fields are raw pointers into this node, so the node must
  // outlive whatever uses them.
  return ::ombrix::service::propagate::ProxyFactories({.server = server_.get(),
                                                       .info = ingress ? &info_ : nullptr,
                                                       .challenges = challenges_.get(),
                                                       .logger = logger_});
}

}  // namespace ombrix::drovane
