#include "engine/pkg/provider/router.h"

#include <vector>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/normalize.h"
#include "platform/template/generic.h"

namespace engine::provider {

namespace dynamic = config::dynamic;
namespace tmpl = platform::tmpl;

namespace {

constexpr std::string_view kTooManyServices = "Could not define the service name for the router: too many services";

// Names a service for a router that has none: the section's only service, or none at all.
// False when the section has several services, so the router cannot be completed.
template <typename Services>
bool defaultService(std::string& service, const Services& services) {
  if (!service.empty()) return true;
  if (services.size() > 1) return false;
  if (services.size() == 1) service = services.begin()->first;
  return true;
}

template <typename Routers>
std::vector<std::string> routerNames(const Routers& routers) {
  std::vector<std::string> names;
  for (const auto& [name, r] : routers) names.push_back(name);
  return names;
}

}  // namespace

platform::core::Result<tmpl::Template> MakeDefaultRuleTemplate(std::string_view default_rule, tmpl::FuncMap extra) {
  tmpl::FuncMap funcs = tmpl::GenericFuncs();
  funcs.insert_or_assign("normalize", [](std::span<const tmpl::Value> args) -> platform::core::Result<tmpl::Value> {
    if (args.size() != 1 || args[0].kind() != tmpl::Value::Kind::kString) {
      return platform::core::Failf("normalize: wants one text");
    }
    return tmpl::Value(Normalize(args[0].AsString()));
  });
  for (auto& [name, fn] : extra) funcs.insert_or_assign(name, std::move(fn));
  return tmpl::Template::Parse("defaultRule", default_rule, std::move(funcs));
}

platform::core::Status ParseDefaultRule(std::optional<tmpl::Template>& tpl, std::string_view default_rule,
                                        tmpl::FuncMap extra) {
  auto parsed = MakeDefaultRuleTemplate(default_rule, std::move(extra));
  if (!parsed) {
    return platform::core::Failure(platform::core::Error::Wrap("error while parsing default rule", parsed.error()));
  }
  tpl = std::move(*parsed);
  return platform::core::Ok();
}

void AddDefaultService(dynamic::HTTPConfiguration& section, const std::string& name) {
  if (!section.Services.empty()) return;
  dynamic::ServersLoadBalancer lb;
  lb.SetDefaults();
  section.Services[name] = dynamic::Service{.LoadBalancer = std::move(lb)};
}

void AddDefaultService(dynamic::TCPConfiguration& section, const std::string& name) {
  if (!section.Services.empty()) return;
  dynamic::TCPServersLoadBalancer lb;
  lb.SetDefaults();
  section.Services[name] = dynamic::TCPService{.LoadBalancer = std::move(lb)};
}

void AddDefaultService(dynamic::UDPConfiguration& section, const std::string& name) {
  if (!section.Services.empty()) return;
  section.Services[name] = dynamic::UDPService{.LoadBalancer = dynamic::UDPServersLoadBalancer{}};
}

void BuildRouterConfiguration(const platform::core::Context& ctx, dynamic::HTTPConfiguration& section,
                              const std::string& default_router_name, const tmpl::Template& tpl,
                              const tmpl::Value& data) {
  if (section.Routers.empty()) {
    if (section.Services.size() > 1) {
      log::FromContext(ctx).Info("Could not create a router for the container: too many services");
    } else {
      section.Routers = decltype(section.Routers)::Empty();
      section.Routers.emplace(default_router_name, dynamic::Router{});
    }
  }
  for (const auto& name : routerNames(section.Routers)) {
    auto logger = log::FromContext(ctx).WithField("routerName", name);
    auto& router = section.Routers.at(name);
    if (!router) router.emplace();
    if (router->Rule.empty()) {
      auto rule = tpl.Execute(data);
      if (!rule) {
        logger.Errorf("Error while parsing default rule: {}", rule.error().What());
        section.Routers.erase(name);
        continue;
      }
      router->Rule = std::move(*rule);
      if (router->Rule.empty()) {
        logger.Error("Undefined rule");
        section.Routers.erase(name);
        continue;
      }
    }
    if (!defaultService(router->Service, section.Services)) {
      logger.Error(kTooManyServices);
      section.Routers.erase(name);
    }
  }
}

void BuildTCPRouterConfiguration(const platform::core::Context& ctx, dynamic::TCPConfiguration& section) {
  for (const auto& name : routerNames(section.Routers)) {
    auto logger = log::FromContext(ctx).WithField("routerName", name);
    auto& router = section.Routers.at(name);
    if (!router || router->Rule.empty()) {
      logger.Error("Empty rule");
      section.Routers.erase(name);
      continue;
    }
    if (!defaultService(router->Service, section.Services)) {
      logger.Error(kTooManyServices);
      section.Routers.erase(name);
    }
  }
}

void BuildUDPRouterConfiguration(const platform::core::Context& ctx, dynamic::UDPConfiguration& section) {
  for (const auto& name : routerNames(section.Routers)) {
    auto& router = section.Routers.at(name);
    if (!router) router.emplace();
    if (!defaultService(router->Service, section.Services)) {
      log::FromContext(ctx).WithField("routerName", name).Error(kTooManyServices);
      section.Routers.erase(name);
    }
  }
}

bool BuildItemConfiguration(const platform::core::Context& item_ctx, const platform::core::Context& ctx,
                            dynamic::Configuration& conf, const ItemServiceBuilders& build,
                            const std::string& default_router_name, const tmpl::Template& tpl,
                            const tmpl::Value& data) {
  auto logger = log::FromContext(item_ctx);
  bool tcp_or_udp = false;
  if (!conf.TCP->Routers.empty() || !conf.TCP->Services.empty()) {
    tcp_or_udp = true;
    if (auto st = build.tcp(*conf.TCP); !st) {
      logger.Error(st.error().What());
      return false;
    }
    BuildTCPRouterConfiguration(item_ctx, *conf.TCP);
  }
  if (!conf.UDP->Routers.empty() || !conf.UDP->Services.empty()) {
    tcp_or_udp = true;
    if (auto st = build.udp(*conf.UDP); !st) {
      logger.Error(st.error().What());
      return false;
    }
    BuildUDPRouterConfiguration(item_ctx, *conf.UDP);
  }
  if (tcp_or_udp && conf.HTTP->Routers.empty() && conf.HTTP->Middlewares.empty() && conf.HTTP->Services.empty()) {
    return true;
  }
  if (auto st = build.http(*conf.HTTP); !st) {
    logger.Error(st.error().What());
    return false;
  }
  BuildRouterConfiguration(ctx, *conf.HTTP, default_router_name, tpl, data);
  return true;
}

}  // namespace engine::provider
