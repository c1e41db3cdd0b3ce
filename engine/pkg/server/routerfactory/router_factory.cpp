/*
 * Splits the static entry points into TCP and UDP names at construction, then turns each dynamic
 * configuration into fresh routers for them. One runtime configuration, made per call, is shared
 * by the HTTP, TCP and UDP builders. HTTP comes first because its finished handlers are moved into
 * the TCP routers; UDP is built independently of both. The managers and builders are locals of the
 * call, and only the finished routers are returned.
 */
#include "engine/pkg/server/routerfactory/router_factory.h"

#include <algorithm>

#include "engine/pkg/log/log.h"
#include "engine/pkg/responsemodifiers/response_modifier.h"
#include "engine/pkg/server/middleware/middlewares.h"
#include "engine/pkg/server/router/tcp/router.h"
#include "engine/pkg/server/router/udp/router.h"
#include "engine/pkg/server/service/tcp/service.h"
#include "engine/pkg/server/service/udp/service.h"

namespace engine::server::routerfactory {

namespace http = platform::http;
namespace runtime = config::runtime;
using platform::core::Context;

namespace {

// The error-page middleware builds its error service through the service manager; it never
// passes a response modifier.
class errorPageServices final : public middleware::serviceBuilder {
 public:
  explicit errorPageServices(router::serviceManager& services) : services_(services) {}
  platform::core::Result<http::HandlerPtr> BuildHTTP(const Context& ctx, const std::string& serviceName,
                                                     middlewares::customerrors::ResponseModifier) override {
    return services_.BuildHTTP(ctx, serviceName, nullptr);
  }

 private:
  // Not owned: CreateRouters declares the service manager before this adapter, so the manager is
  // destroyed after it.
  router::serviceManager& services_;
};

}  // namespace

RouterFactory::RouterFactory(const config::static_::Configuration& static_config,
                             std::shared_ptr<ManagerFactory> manager_factory,
                             std::shared_ptr<::engine::tls::Manager> tls_manager,
                             std::shared_ptr<const middleware::ChainBuilder> chain_builder)
    : managerFactory_(std::move(manager_factory)),
      chainBuilder_(std::move(chain_builder)),
      tlsManager_(std::move(tls_manager)) {
  // With no manager given, an own one stands in, so the TCP router manager gets a non-null
  // pointer.
  if (!tlsManager_) tlsManager_ = std::make_shared<::engine::tls::Manager>();
  for (const auto& [name, entry_point] : static_config.EntryPoints) {
    auto protocol = entry_point.GetProtocol();
    if (!protocol) log::Errorf("Invalid protocol: {}", protocol.error().What());
    // Whatever is not exactly "udp" counts as TCP, a protocol that failed to parse included:
    // ":1/sctp" is logged and still lands in the TCP list.
    if (protocol && *protocol == "udp") {
      entryPointsUDP_.push_back(name);
    } else {
      entryPointsTCP_.push_back(name);
    }
  }
}

void RouterFactory::AddPlainHTTPWrapper(std::string entry_point, HandlerWrapper wrap) {
  // Order matters when one entry point has several wrappers: each wraps the result of those before
  // it, so the last added is outermost.
  plainWrappers_.emplace_back(std::move(entry_point), std::move(wrap));
}

Routers RouterFactory::CreateRouters(const config::dynamic::Configuration& conf) const {
  Context ctx;
  auto rt = std::make_shared<runtime::Configuration>(runtime::NewConfig(conf));

  // HTTP: services, middlewares, response modifiers, then one handler per entry point for the
  // routers without TLS and one for those with TLS.
  std::shared_ptr<router::serviceManager> services = managerFactory_ ? managerFactory_->Build(rt) : nullptr;
  // Null without a service manager, and the middleware builder is then given that null.
  std::unique_ptr<errorPageServices> error_pages = services ? std::make_unique<errorPageServices>(*services) : nullptr;
  middleware::Builder middlewares(rt->Middlewares, error_pages.get());
  responsemodifiers::Builder modifiers(rt->Middlewares);
  // The custom builder is handed a pointer to the engine's builder, so it is declared after that
  // one and destroyed before it.
  std::unique_ptr<middlewares::chain::chainBuilder> outer =
      middlewareBuilder_ ? middlewareBuilder_(rt->Middlewares, &middlewares) : nullptr;
  router::Manager routers(
      rt.get(), services.get(), outer ? outer.get() : &middlewares, chainBuilder_.get(),
      [&modifiers](const Context& c, const std::vector<std::string>& names) { return modifiers.Build(c, names); });
  auto plain = routers.BuildHandlers(ctx, entryPointsTCP_, /*tls=*/false);
  auto secure = routers.BuildHandlers(ctx, entryPointsTCP_, /*tls=*/true);
  for (const auto& [entryPoint, wrap] : plainWrappers_) {
    // Checked before indexing, because plain[entryPoint] would otherwise insert an entry for a
    // name that is no TCP entry point.
    if (std::find(entryPointsTCP_.begin(), entryPointsTCP_.end(), entryPoint) == entryPointsTCP_.end()) continue;
    auto& handler = plain[entryPoint];
    // An entry point without plain HTTP routers has no handler yet; the wrapper then gets the 404
    // handler as its next, so it can still answer its own requests.
    handler = wrap(handler ? handler : platform::http::NotFoundHandler());
  }

  // Health checks watch the HTTP services built so far.
  if (services) services->LaunchHealthCheck();

  Routers out;
  service::tcp::Manager tcp_services(rt->TCPServices);
  // Takes over both handler maps, so the wrappers have to be applied before this.
  router::tcp::Manager tcp_routers(&tcp_services, std::move(plain), std::move(secure), tlsManager_.get(), rt.get());
  out.TCP = tcp_routers.BuildHandlers(ctx, entryPointsTCP_);

  service::udp::Manager udp_services(rt->UDPServices);
  router::udp::Manager udp_routers(&udp_services, rt.get());
  out.UDP = udp_routers.BuildHandlers(ctx, entryPointsUDP_);

  rt->PopulateUsedBy();
  return out;
}

}  // namespace engine::server::routerfactory
