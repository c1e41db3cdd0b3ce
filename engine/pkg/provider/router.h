// Router completion for label-driven providers: every item's routers get a rule (from the
// default-rule template when they have none) and a service (the item's only service when they
// name none); an item without routers gets one default router. Problems are logged and only the
// router concerned is removed.
//
//   auto tpl = provider::MakeDefaultRuleTemplate("Host(`{{ normalize .Name }}`)", {});
//   provider::BuildRouterConfiguration(ctx, *conf.HTTP, "web-1", *tpl, data);
//
// `data` is the template's dot: the providers pass a map with "Name" (the item's name) and
// "Labels" (its label map).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/template/template.h"

namespace engine::provider {

// A template named "defaultRule" with the generic functions, "normalize" and `extra` (which
// replaces same-named entries). The parse error is returned unchanged.
platform::core::Result<platform::tmpl::Template> MakeDefaultRuleTemplate(std::string_view default_rule,
                                                                         platform::tmpl::FuncMap extra);
// A provider's Init: its default rule parsed into `tpl`, or "error while parsing default rule: "
// and the parse error.
platform::core::Status ParseDefaultRule(std::optional<platform::tmpl::Template>& tpl, std::string_view default_rule,
                                        platform::tmpl::FuncMap extra = {});

void BuildRouterConfiguration(const platform::core::Context& ctx, config::dynamic::HTTPConfiguration& section,
                              const std::string& default_router_name, const platform::tmpl::Template& tpl,
                              const platform::tmpl::Value& data);
void BuildTCPRouterConfiguration(const platform::core::Context& ctx, config::dynamic::TCPConfiguration& section);
void BuildUDPRouterConfiguration(const platform::core::Context& ctx, config::dynamic::UDPConfiguration& section);

// An item's service when its labels define none: one load balancer with its record's defaults
// (an HTTP one passes the Host header, a TCP one waits 100 ms to close), put under `name` into a
// section that has no service.
void AddDefaultService(config::dynamic::HTTPConfiguration& section, const std::string& name);
void AddDefaultService(config::dynamic::TCPConfiguration& section, const std::string& name);
void AddDefaultService(config::dynamic::UDPConfiguration& section, const std::string& name);

// Calls `fill(name, load_balancer)` for every service of the section (with an absent load
// balancer for a service entry without a record) until one fails.
template <typename Section, typename Fill>
platform::core::Status EachLoadBalancer(Section& section, Fill fill) {
  for (auto& [name, service] : section.Services) {
    decltype(service->LoadBalancer) absent;
    auto& lb = service ? service->LoadBalancer : absent;
    if (auto st = fill(name, lb); !st) return st;
  }
  return platform::core::Ok();
}

// The steps a label-driven provider takes for one item whose labels were decoded into a
// configuration: its TCP and UDP services, then its HTTP ones.
struct ItemServiceBuilders {
  std::function<platform::core::Status(config::dynamic::TCPConfiguration&)> tcp;
  std::function<platform::core::Status(config::dynamic::UDPConfiguration&)> udp;
  std::function<platform::core::Status(config::dynamic::HTTPConfiguration&)> http;
};

// Completes the item's `conf`: TCP and UDP services and routers where the labels gave any, an
// item with only those left without an HTTP part, and otherwise its HTTP services and routers
// (BuildRouterConfiguration on `ctx`). False when a step failed and the item is left out; the
// failure is logged on `item_ctx`'s logger.
bool BuildItemConfiguration(const platform::core::Context& item_ctx, const platform::core::Context& ctx,
                            config::dynamic::Configuration& conf, const ItemServiceBuilders& build,
                            const std::string& default_router_name, const platform::tmpl::Template& tpl,
                            const platform::tmpl::Value& data);

}  // namespace engine::provider
