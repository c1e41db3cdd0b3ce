/*
 * Builds the runtime view of a dynamic configuration and links its parts. NewConfig copies each
 * present record into a shared info object that adds a status, errors and usage lists.
 * PopulateUsedBy then follows the references of the routers and writes their names into the
 * services and middlewares they use, while the ByEntryPoints methods group routers by entry point
 * and note problems on them. Those groups hold the same info objects as the Configuration, so an
 * error added through one is seen through the other. PopulateUsedBy appends to the usage lists, so
 * it is meant to run once on a freshly built configuration.
 */
#include "engine/pkg/config/runtime/runtime.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"
#include "platform/core/quote.h"

namespace engine::config::runtime {

namespace {

using platform::core::Quote;

// With an empty input the target map is left untouched; with any entry it is replaced by a present
// map, which stays empty if every record was absent.
template <typename Info, typename Rec>
void Fill(InfoMap<Info>& out, const types::Map<std::optional<Rec>>& in) {
  if (in.empty()) return;
  out = InfoMap<Info>::Empty();
  for (const auto& [name, rec] : in) {
    if (!rec) continue;  // an absent record has nothing to build
    auto info = std::make_shared<Info>();
    // The cast limits the assignment to the base part that comes from the configuration, so the
    // status, error and usage members of the new info keep their own initial values.
    static_cast<Rec&>(*info) = *rec;
    info->Status = std::string(kStatusEnabled);
    // Both maps are in key order: each name goes at the end, without a search.
    out.Items().emplace_hint(out.end(), name, std::move(info));
  }
}

// The provider part of a qualified name: the second "@"-separated part.
std::optional<std::string> ProviderOf(std::string_view name) {
  // "web@file" and "web@file@x" both give "file", while "web" and "web@" give nothing.
  auto at = name.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(at + 1);
  std::string provider(rest.substr(0, rest.find('@')));
  if (provider.empty()) return std::nullopt;
  return provider;
}

// Any "@" counts as qualified, so a reference may name another provider: with provider "file",
// "auth" becomes "auth@file" but "auth@other" stays as it is.
std::string Qualify(std::string_view name, const std::string& provider) {
  if (name.find('@') != std::string_view::npos) return std::string(name);
  return std::string(name) + "@" + provider;
}

template <typename Info>
void FinishUsers(InfoMap<Info>& infos) {
  for (auto& [name, info] : infos) {
    // Fills only an empty status, so a warning or disabled state set earlier is kept.
    if (info->Status.empty()) info->Status = std::string(kStatusEnabled);
    std::sort(info->UsedBy.Items().begin(), info->UsedBy.Items().end());
    if (info->UsedBy.empty()) info->UsedBy.Reset();
  }
}

template <typename Info>
void AddUser(InfoMap<Info>& infos, const std::string& name, const std::string& user) {
  auto it = infos.find(name);
  // A reference to a name that is not in the map is passed over here without an error on either
  // side.
  if (it != infos.end()) it->second->UsedBy.push_back(user);
}

// Gives every router a status and hands it to `add_users` with its provider; a router whose
// name has no provider part is logged with `unqualified` and skipped.
template <typename Info, typename AddUsers>
void ForQualifiedRouters(InfoMap<Info>& routers, std::string_view unqualified, AddUsers add_users) {
  for (auto& [name, info] : routers) {
    // Done before the name is checked, so a router without a provider still gets a status. The
    // name problem is only logged and not added to the router's errors.
    if (info->Status.empty()) info->Status = std::string(kStatusEnabled);
    auto provider = ProviderOf(name);
    if (!provider) {
      log::WithoutContext().WithField("routerName", name).Error(unqualified);
      continue;
    }
    add_users(name, *info, *provider);
  }
}

// Entry point name, then router name, then the shared info. An entry point that no router was
// placed on has no key at all.
template <typename Info>
using ByEntryPoint = std::map<std::string, std::map<std::string, std::shared_ptr<Info>>>;

// Puts the router under each of `wanted` that is one of `eps`, with an error for every other
// one, and a critical error when none is.
template <typename Info, typename EntryPoints>
void PlaceOnEntryPoints(const platform::core::Context& ctx, const std::string& name, const std::shared_ptr<Info>& info,
                        const EntryPoints& wanted, const std::vector<std::string>& eps, ByEntryPoint<Info>& out) {
  // Made only for a router with something to report: most have nothing.
  auto logger = [&ctx, &name] { return log::FromContext(ctx).WithField("routerName", name); };
  // Decides the final verdict: one known entry point is enough to keep the router out of the
  // disabled state.
  int count = 0;
  for (const auto& ep : wanted) {
    if (std::find(eps.begin(), eps.end(), ep) != eps.end()) {
      info->Using.push_back(ep);
      // Routers come in name order: a name past the entry point's last goes at the end.
      auto& routers = out[ep];
      // The empty test must come first, since std::prev on the end of an empty map is undefined.
      if (routers.empty() || std::prev(routers.end())->first < name) {
        routers.emplace_hint(routers.end(), name, info);
      } else {
        // Also reached when a router lists the same entry point twice: the last name then equals
        // this one, and the same info is stored over itself.
        routers[name] = info;
      }
      ++count;
    } else {
      std::string text = fmt::format("entryPoint {} doesn't exist", Quote(ep));
      // Not critical by itself. With wanted "web" and "foo" and only "web" known, the router is
      // placed on "web" and ends with a warning; with "foo" alone it gets this error and the
      // critical one below.
      info->AddError(text, false);
      logger().WithField("entryPointName", ep).Error(text);
    }
  }
  // Also true when nothing was wanted, because the loop did not run.
  if (count == 0) {
    info->AddError("no valid entryPoint for this router", true);
    logger().Error("no valid entryPoint for this router");
  }
}

template <typename Info>
ByEntryPoint<Info> ByEntryPoints(const platform::core::Context& ctx, InfoMap<Info>& routers,
                                 const std::vector<std::string>& eps) {
  ByEntryPoint<Info> out;
  for (auto& [name, info] : routers) {
    std::vector<std::string> wanted(info->EntryPoints.begin(), info->EntryPoints.end());
    if (wanted.empty()) {
      log::FromContext(ctx)
          .WithField("routerName", name)
          .Debugf("No entryPoint defined for this router, using the default one(s) instead: [{}]", fmt::join(eps, " "));
      // A copy is filled, so the router's own EntryPoints stay empty and still show that none was
      // configured. If eps is empty too, the router ends up with the critical error.
      wanted = eps;
    }
    PlaceOnEntryPoints(ctx, name, info, wanted, eps, out);
  }
  return out;
}

}  // namespace

void InfoState::AddError(const platform::core::Error& err, bool critical) { AddError(err.What(), critical); }

void InfoState::AddError(std::string_view text, bool critical) {
  // Repeated texts are recorded once, and this returns before the status is touched: the first
  // report of a text decides its effect, even if a later one is critical.
  if (std::find(Err.begin(), Err.end(), text) != Err.end()) return;
  Err.push_back(std::string(text));
  if (critical) {
    Status = std::string(kStatusDisabled);
  } else if (Status != kStatusDisabled) {
    Status = std::string(kStatusWarning);
  }
}

// The exclusive lock keeps writers away from readers in GetAllStatus. It covers only the server
// status map, not the other members. The latest status for a URL replaces the earlier one.
void ServiceInfo::UpdateServerStatus(const std::string& server_url, const std::string& status) {
  std::unique_lock l(serverStatusMu_);
  serverStatus_[server_url] = status;
}

std::map<std::string, std::string> ServiceInfo::GetAllStatus() const {
  std::shared_lock l(serverStatusMu_);
  // Returns a copy made under the lock, so the caller can walk it while updates go on, but it does
  // not follow later changes.
  return serverStatus_;
}

// The input is only read. A protocol section that is absent leaves its maps in their initial
// state.
Configuration NewConfig(const dynamic::Configuration& conf) {
  Configuration rt;
  if (conf.HTTP) {
    Fill(rt.Routers, conf.HTTP->Routers);
    Fill(rt.Services, conf.HTTP->Services);
    Fill(rt.Middlewares, conf.HTTP->Middlewares);
  }
  if (conf.TCP) {
    Fill(rt.TCPRouters, conf.TCP->Routers);
    Fill(rt.TCPServices, conf.TCP->Services);
  }
  if (conf.UDP) {
    Fill(rt.UDPRouters, conf.UDP->Routers);
    Fill(rt.UDPServices, conf.UDP->Services);
  }
  return rt;
}

void Configuration::PopulateUsedBy() {
  ForQualifiedRouters(Routers, "router name is not fully qualified",
                      [this](const std::string& name, const RouterInfo& info, const std::string& provider) {
                        // References are completed with the router's own provider. For router
                        // "web@file" with middleware "auth" and service "api@other", the name
                        // "web@file" is added to "auth@file" and "api@other".
                        for (const auto& m : info.Middlewares) AddUser(Middlewares, Qualify(m, provider), name);
                        AddUser(Services, Qualify(info.Service, provider), name);
                      });
  // Must follow the pass over the routers, because it sorts the finished lists and resets those
  // that got no user.
  FinishUsers(Services);
  FinishUsers(Middlewares);

  ForQualifiedRouters(TCPRouters, "tcp router name is not fully qualified",
                      [this](const std::string& name, const TCPRouterInfo& info, const std::string& provider) {
                        AddUser(TCPServices, Qualify(info.Service, provider), name);
                      });
  FinishUsers(TCPServices);

  ForQualifiedRouters(UDPRouters, "udp router name is not fully qualified",
                      [this](const std::string& name, const UDPRouterInfo& info, const std::string& provider) {
                        AddUser(UDPServices, Qualify(info.Service, provider), name);
                      });
  FinishUsers(UDPServices);
}

// Unlike the TCP and UDP forms there is no fallback: an HTTP router without entry points is given
// the critical error and not placed on the known ones.
std::map<std::string, std::map<std::string, std::shared_ptr<RouterInfo>>> Configuration::GetRoutersByEntryPoints(
    const platform::core::Context& ctx, const std::vector<std::string>& eps, bool tls) {
  ByEntryPoint<RouterInfo> out;
  for (auto& [name, info] : Routers) {
    // Only presence counts, so a TLS section with nothing in it still makes a TLS router. Calls
    // with true and with false cover separate sets of routers.
    if (info->TLS.has_value() != tls) continue;
    PlaceOnEntryPoints(ctx, name, info, info->EntryPoints, eps, out);
    auto& using_list = info->Using.Items();
    // std::unique drops only neighbouring repeats, so the list is sorted first. Repeats come from
    // an entry point listed twice or from an earlier call on the same router.
    std::sort(using_list.begin(), using_list.end());
    using_list.erase(std::unique(using_list.begin(), using_list.end()), using_list.end());
  }
  return out;
}

std::map<std::string, std::map<std::string, std::shared_ptr<TCPRouterInfo>>> Configuration::GetTCPRoutersByEntryPoints(
    const platform::core::Context& ctx, const std::vector<std::string>& eps) {
  // Routers with and without TLS come back together here, as there is no filter on it.
  return ByEntryPoints(ctx, TCPRouters, eps);
}

std::map<std::string, std::map<std::string, std::shared_ptr<UDPRouterInfo>>> Configuration::GetUDPRoutersByEntryPoints(
    const platform::core::Context& ctx, const std::vector<std::string>& eps) {
  return ByEntryPoints(ctx, UDPRouters, eps);
}

// Only what is listed in these descriptions is visible through the field metadata. The server
// status map of ServiceInfo is not among them and has to be read with GetAllStatus.
OMBRIX_DESCRIBE(InfoState, "runtime.InfoState",
                .Field<&InfoState::Err>("Err", {.key = "error"}).Field<&InfoState::Status>("Status", {.key = "status"}))

OMBRIX_DESCRIBE(RouterInfo, "runtime.RouterInfo",
                .Embed<dynamic::Router>("Router")
                    .Embed<InfoState>("InfoState")
                    .Field<&RouterInfo::Using>("Using", {.key = "using"}))
OMBRIX_DESCRIBE(MiddlewareInfo, "runtime.MiddlewareInfo",
                .Embed<dynamic::Middleware>("Middleware")
                    .Embed<InfoState>("InfoState")
                    .Field<&MiddlewareInfo::UsedBy>("UsedBy", {.key = "usedBy"}))
OMBRIX_DESCRIBE(ServiceInfo, "runtime.ServiceInfo",
                .Embed<dynamic::Service>("Service")
                    .Embed<InfoState>("InfoState")
                    .Field<&ServiceInfo::UsedBy>("UsedBy", {.key = "usedBy"}))
OMBRIX_DESCRIBE(TCPRouterInfo, "runtime.TCPRouterInfo",
                .Embed<dynamic::TCPRouter>("TCPRouter")
                    .Embed<InfoState>("InfoState")
                    .Field<&TCPRouterInfo::Using>("Using", {.key = "using"}))
OMBRIX_DESCRIBE(TCPServiceInfo, "runtime.TCPServiceInfo",
                .Embed<dynamic::TCPService>("TCPService")
                    .Embed<InfoState>("InfoState")
                    .Field<&TCPServiceInfo::UsedBy>("UsedBy", {.key = "usedBy"}))
OMBRIX_DESCRIBE(UDPRouterInfo, "runtime.UDPRouterInfo",
                .Embed<dynamic::UDPRouter>("UDPRouter")
                    .Embed<InfoState>("InfoState")
                    .Field<&UDPRouterInfo::Using>("Using", {.key = "using"}))
OMBRIX_DESCRIBE(UDPServiceInfo, "runtime.UDPServiceInfo",
                .Embed<dynamic::UDPService>("UDPService")
                    .Embed<InfoState>("InfoState")
                    .Field<&UDPServiceInfo::UsedBy>("UsedBy", {.key = "usedBy"}))

OMBRIX_DESCRIBE(Configuration, "runtime.Configuration",
                .Field<&Configuration::Routers>("Routers", {.key = "routers"})
                    .Field<&Configuration::Middlewares>("Middlewares", {.key = "middlewares"})
                    .Field<&Configuration::Services>("Services", {.key = "services"})
                    .Field<&Configuration::TCPRouters>("TCPRouters", {.key = "tcpRouters"})
                    .Field<&Configuration::TCPServices>("TCPServices", {.key = "tcpServices"})
                    .Field<&Configuration::UDPRouters>("UDPRouters", {.key = "udpRouters"})
                    .Field<&Configuration::UDPServices>("UDPServices", {.key = "updServices"}))

}  // namespace engine::config::runtime
