// Merge: joins the configurations that a label-driven provider built per item (container,
// application, catalog service) into the one configuration it sends. Same-named services whose
// load-balancer settings agree pool their servers; a router, service or middleware that two
// items define differently is dropped wholly and logged with every key that defined it.
//
//   std::map<std::string, dynamic::Configuration> items = {{"web-1", c1}, {"web-2", c2}};
//   dynamic::Configuration merged = provider::Merge(ctx, std::move(items));
//
// The Add operations are Merge's steps, one per kind: each returns true when the section holds
// the item afterwards (added, pooled, or an equal definition already there) and false on a
// conflict, leaving the section unchanged.
#pragma once

#include <map>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "platform/core/context.h"

namespace engine::provider {

// Every configuration must have its HTTP, TCP and UDP sections; TLS sections are not read. The
// result has those three sections with all their maps present, and no TLS section. `ctx`
// carries the caller's logger.
config::dynamic::Configuration Merge(const platform::core::Context& ctx,
                                     std::map<std::string, config::dynamic::Configuration> configurations);

bool AddService(config::dynamic::HTTPConfiguration& section, const std::string& name,
                const std::optional<config::dynamic::Service>& service);
bool AddServiceTCP(config::dynamic::TCPConfiguration& section, const std::string& name,
                   const std::optional<config::dynamic::TCPService>& service);
bool AddServiceUDP(config::dynamic::UDPConfiguration& section, const std::string& name,
                   const std::optional<config::dynamic::UDPService>& service);
bool AddRouter(config::dynamic::HTTPConfiguration& section, const std::string& name,
               const std::optional<config::dynamic::Router>& router);
bool AddRouterTCP(config::dynamic::TCPConfiguration& section, const std::string& name,
                  const std::optional<config::dynamic::TCPRouter>& router);
bool AddRouterUDP(config::dynamic::UDPConfiguration& section, const std::string& name,
                  const std::optional<config::dynamic::UDPRouter>& router);
bool AddMiddleware(config::dynamic::HTTPConfiguration& section, const std::string& name,
                   const std::optional<config::dynamic::Middleware>& middleware);

}  // namespace engine::provider
