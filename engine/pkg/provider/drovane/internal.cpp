#include "engine/pkg/provider/drovane/internal.h"

#include <re2/re2.h>

#include <limits>

#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/normalize.h"
#include "platform/core/hostport.h"

namespace engine::provider::drovane {

namespace dynamic = config::dynamic;
namespace static_ = config::static_;
using platform::core::Failf;
using platform::core::Result;

namespace {

constexpr std::int64_t kMaxPriority = std::numeric_limits<std::int32_t>::max();
const std::string kInternalEntryPoint(static_::kDefaultInternalEntryPointName);

dynamic::Router internalRouter(std::string entry_point, std::string rule, std::string service, std::int64_t priority,
                               std::vector<std::string> middlewares = {}) {
  dynamic::Router r;
  r.EntryPoints = {std::move(entry_point)};
  if (!middlewares.empty()) r.Middlewares = types::List<std::string>(std::move(middlewares));
  r.Service = std::move(service);
  r.Rule = std::move(rule);
  r.Priority = priority;
  return r;
}

}  // namespace

platform::core::Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  auto ctx = log::With(pool.Ctx(), log::Str("providerName", std::string(kProviderName)));
  auto cfg = createConfiguration(ctx);
  out.Send(dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = std::move(cfg)}, pool.Ctx());
  return platform::core::Ok();
}

dynamic::Configuration Provider::createConfiguration(const platform::core::Context& ctx) const {
  dynamic::Configuration cfg;
  auto& http = cfg.HTTP.emplace(dynamic::EmptyHTTPConfiguration());
  http.Models = decltype(http.Models)::Empty();
  cfg.TCP = dynamic::EmptyTCPConfiguration();
  cfg.TLS = dynamic::EmptyTLSConfiguration();

  apiConfiguration(cfg);

  if (staticCfg_.Ping) {
    if (!staticCfg_.Ping->ManualRouting) {
      http.Routers["ping"] =
          internalRouter(staticCfg_.Ping->EntryPoint, "PathPrefix(`/ping`)", "ping@internal", kMaxPriority);
    }
    http.Services["ping"] = dynamic::Service{};
  }

  if (staticCfg_.Providers && staticCfg_.Providers->Rest) {
    if (staticCfg_.Providers->Rest->Insecure) {
      http.Routers["rest"] =
          internalRouter(kInternalEntryPoint, "PathPrefix(`/api/providers`)", "rest@internal", kMaxPriority);
    }
    http.Services["rest"] = dynamic::Service{};
  }

  if (staticCfg_.Metrics && staticCfg_.Metrics->Prometheus) {
    const auto& prom = *staticCfg_.Metrics->Prometheus;
    if (!prom.ManualRouting) {
      http.Routers["prometheus"] =
          internalRouter(prom.EntryPoint, "PathPrefix(`/metrics`)", "prometheus@internal", kMaxPriority);
    }
    http.Services["prometheus"] = dynamic::Service{};
  }

  entryPointModels(cfg);
  redirection(ctx, cfg);
  http.Services["noop"] = dynamic::Service{};
  return cfg;
}

void Provider::apiConfiguration(dynamic::Configuration& cfg) const {
  if (!staticCfg_.API) return;
  const auto& api = *staticCfg_.API;
  auto& http = *cfg.HTTP;
  if (api.Insecure) {
    http.Routers["api"] = internalRouter(kInternalEntryPoint, "PathPrefix(`/api`)", "api@internal", kMaxPriority - 1);
    if (api.Dashboard) {
      http.Routers["dashboard"] =
          internalRouter(kInternalEntryPoint, "PathPrefix(`/`)", "dashboard@internal", kMaxPriority - 2,
                         {"dashboard_redirect@internal", "dashboard_stripprefix@internal"});
      dynamic::Middleware redirect;
      redirect.RedirectRegex = dynamic::RedirectRegex{.Regex = R"(^(http:\/\/(\[[\w:.]+\]|[\w\._-]+)(:\d+)?)\/$)",
                                                      .Replacement = "${1}/dashboard/",
                                                      .Permanent = true};
      http.Middlewares["dashboard_redirect"] = redirect;
      dynamic::Middleware strip;
      strip.StripPrefix.emplace().SetDefaults();
      strip.StripPrefix->Prefixes = {"/dashboard/", "/dashboard"};
      http.Middlewares["dashboard_stripprefix"] = strip;
    }
    if (api.Debug) {
      http.Routers["debug"] =
          internalRouter(kInternalEntryPoint, "PathPrefix(`/debug`)", "api@internal", kMaxPriority - 1);
    }
  }
  http.Services["api"] = dynamic::Service{};
  if (api.Dashboard) http.Services["dashboard"] = dynamic::Service{};
}

void Provider::entryPointModels(dynamic::Configuration& cfg) const {
  for (const auto& [name, ep] : staticCfg_.EntryPoints) {
    if (ep.HTTP.Middlewares.empty() && !ep.HTTP.TLS) continue;
    dynamic::Model model;
    model.Middlewares = ep.HTTP.Middlewares;
    if (ep.HTTP.TLS) {
      model.TLS = dynamic::RouterTLSConfig{
          .Options = ep.HTTP.TLS->Options, .CertResolver = ep.HTTP.TLS->CertResolver, .Domains = ep.HTTP.TLS->Domains};
    }
    cfg.HTTP->Models[name] = std::move(model);
  }
}

void Provider::redirection(const platform::core::Context& ctx, dynamic::Configuration& cfg) const {
  for (const auto& [name, ep] : staticCfg_.EntryPoints) {
    if (!ep.HTTP.Redirections) continue;
    auto logger = log::FromContext(ctx).WithField("entryPointName", name);
    const auto& def = ep.HTTP.Redirections->EntryPoint;
    if (!def || def->To.empty()) {
      logger.Error("Unable to create redirection: the entry point or the port is missing");
      continue;
    }
    auto port = getRedirectPort(name, *def);
    if (!port) {
      logger.Error(port.error().What());
      continue;
    }
    const std::string router_name = Normalize(name + "-to-" + def->To);
    const std::string middleware_name = "redirect-" + router_name;
    cfg.HTTP->Routers[router_name] =
        internalRouter(name, "HostRegexp(`{host:.+}`)", "noop@internal", def->Priority, {middleware_name});
    dynamic::Middleware redirect;
    redirect.RedirectScheme =
        dynamic::RedirectScheme{.Scheme = def->Scheme, .Port = *port, .Permanent = def->Permanent};
    cfg.HTTP->Middlewares[middleware_name] = redirect;
  }
}

Result<std::string> Provider::getRedirectPort(const std::string& name, const static_::RedirectEntryPoint& def) const {
  static const RE2 kPortOnly(R"(^:(\d+)$)");
  std::string port;
  if (RE2::FullMatch(def.To, kPortOnly, &port)) return port;
  return getEntryPointPort(name, def);
}

Result<std::string> Provider::getEntryPointPort(const std::string& name, const static_::RedirectEntryPoint& def) const {
  auto it = staticCfg_.EntryPoints.find(def.To);
  if (it == staticCfg_.EntryPoints.end()) {
    return Failf("'to' entry point field references a non-existing entry point: {}", def.To);
  }
  auto hp = platform::core::SplitHostPort(it->second.GetAddress());
  if (!hp) {
    return platform::core::Failure(platform::core::Wrapf(hp.error(), "invalid entry point {:?} address {:?}: {}", name,
                                                         it->second.Address, hp.error().What()));
  }
  return hp->second;
}

}  // namespace engine::provider::drovane
