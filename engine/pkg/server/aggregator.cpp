/*
 * Builds one dynamic configuration out of the providers' own, then rewrites its HTTP routers by
 * entry-point model. MergeConfiguration works on copies, so the inputs stay as they are, and
 * qualifies names so that equal names from two providers do not collide. ApplyModel comes second:
 * it finds models by qualified name and places routers by entry point, so the default entry points
 * must be filled in already.
 */
#include "engine/pkg/server/aggregator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server {

namespace dynamic = config::dynamic;
using provider::MakeQualifiedName;

namespace {

// A list printed as "[a b c]".
std::string ListText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

dynamic::Configuration MergeConfiguration(const dynamic::Configurations& configurations,
                                          const std::vector<std::string>& default_entry_points) {
  dynamic::Configuration out;
  auto& http = out.HTTP.emplace();
  http.Routers = http.Routers.Empty();
  http.Middlewares = http.Middlewares.Empty();
  http.Services = http.Services.Empty();
  http.Models = http.Models.Empty();
  auto& tcp = out.TCP.emplace();
  tcp.Routers = tcp.Routers.Empty();
  tcp.Services = tcp.Services.Empty();
  auto& udp = out.UDP.emplace();
  udp.Routers = udp.Routers.Empty();
  udp.Services = udp.Services.Empty();
  auto& tls = out.TLS.emplace();
  tls.Stores = tls.Stores.Empty();
  tls.Options = tls.Options.Empty();

  std::vector<std::string> default_store_providers;
  std::vector<std::string> default_options_providers;

  for (const auto& [name, cfg] : configurations) {
    if (!cfg) continue;
    if (cfg->HTTP) {
      for (const auto& [router_name, router] : cfg->HTTP->Routers) {
        auto r = router;
        // An absent router is copied through as absent; only a present one can take the defaults.
        if (r && r->EntryPoints.empty()) {
          // Checked first so that the list is not formatted when debug logging is off.
          if (log::WithoutContext().Enabled(log::Level::kDebug)) {
            log::WithoutContext()
                .WithField("routerName", router_name)
                .Debugf("No entryPoint defined for this router, using the default one(s) instead: {}",
                        ListText(default_entry_points));
          }
          r->EntryPoints = types::List<std::string>(default_entry_points);
        }
        http.Routers[MakeQualifiedName(name, router_name)] = std::move(r);
      }
      for (const auto& [n, v] : cfg->HTTP->Middlewares) http.Middlewares[MakeQualifiedName(name, n)] = v;
      for (const auto& [n, v] : cfg->HTTP->Services) http.Services[MakeQualifiedName(name, n)] = v;
      for (const auto& [n, v] : cfg->HTTP->Models) http.Models[MakeQualifiedName(name, n)] = v;
    }
    if (cfg->TCP) {
      for (const auto& [n, v] : cfg->TCP->Routers) tcp.Routers[MakeQualifiedName(name, n)] = v;
      for (const auto& [n, v] : cfg->TCP->Services) tcp.Services[MakeQualifiedName(name, n)] = v;
    }
    if (cfg->UDP) {
      for (const auto& [n, v] : cfg->UDP->Routers) udp.Routers[MakeQualifiedName(name, n)] = v;
      for (const auto& [n, v] : cfg->UDP->Services) udp.Services[MakeQualifiedName(name, n)] = v;
    }
    if (cfg->TLS) {
      for (const auto& c : cfg->TLS->Certificates) tls.Certificates.push_back(c);
      for (const auto& [n, v] : cfg->TLS->Stores) {
        // The plain name is shared by all providers, so a later one overwrites an earlier one
        // here; the recorded provider names let the check after the loop notice that.
        if (n == "default") {
          tls.Stores["default"] = v;
          default_store_providers.push_back(name);
        } else {
          tls.Stores[MakeQualifiedName(name, n)] = v;
        }
      }
      for (const auto& [n, v] : cfg->TLS->Options) {
        if (n == "default") {
          tls.Options["default"] = v;
          default_options_providers.push_back(name);
        } else {
          tls.Options[MakeQualifiedName(name, n)] = v;
        }
      }
    }
  }

  // With two or more definitions the stored one is merely the last visited, so none is kept.
  if (default_store_providers.size() > 1) {
    log::Errorf("Default TLS Stores defined multiple times in {}", ListText(default_store_providers));
    tls.Stores.erase("default");
  }
  // Unlike stores, options get a built-in entry when no provider defines one; after a conflict the
  // entry is removed and not replaced.
  if (default_options_providers.empty()) {
    tls.Options["default"] = tls::Options{};
  } else if (default_options_providers.size() > 1) {
    log::Errorf("Default TLS Options defined multiple times in {}", ListText(default_options_providers));
    tls.Options.erase("default");
  }
  return out;
}

dynamic::Configuration ApplyModel(dynamic::Configuration cfg) {
  // Without models the routers are returned untouched, even those that have no entry points.
  if (!cfg.HTTP || cfg.HTTP->Models.empty()) return cfg;
  const auto& models = cfg.HTTP->Models;
  types::Map<std::optional<dynamic::Router>> routers = types::Map<std::optional<dynamic::Router>>::Empty();
  for (auto& [name, router] : cfg.HTTP->Routers) {
    if (!router) continue;  // an absent router has no entry point to place it on
    dynamic::Router kept = *router;
    // `kept` gathers the entry points that have no model; each one with a model gets a router of
    // its own.
    kept.EntryPoints.Reset();
    for (const auto& ep : router->EntryPoints) {
      auto it = models.find(ep + "@internal");
      if (it != models.end() && it->second) {
        const dynamic::Model& m = *it->second;
        dynamic::Router x = kept;
        x.EntryPoints = {ep};
        // The router's own TLS wins as a whole; its fields are not mixed with the model's.
        if (!x.TLS) x.TLS = m.TLS;
        // The model's middlewares go before the router's own.
        types::List<std::string> mws(std::vector<std::string>(m.Middlewares.begin(), m.Middlewares.end()));
        for (const auto& own : router->Middlewares) mws.push_back(own);
        x.Middlewares = std::move(mws);
        // A router on several entry points needs a distinct key for each modelled copy. With a
        // model on websecure only, "api@file" on web and websecure becomes "websecure-api@file"
        // and "api@file", the latter on web alone.
        if (router->EntryPoints.size() == 1) {
          routers[name] = std::move(x);
        } else {
          routers[ep + "-" + name] = std::move(x);
        }
      } else {
        kept.EntryPoints.push_back(ep);
        // Stored again after each addition, so the last write holds the full list; if every entry
        // point has a model, no router is stored from `kept`.
        routers[name] = kept;
      }
    }
  }
  cfg.HTTP->Routers = std::move(routers);
  return cfg;
}

}  // namespace engine::server
