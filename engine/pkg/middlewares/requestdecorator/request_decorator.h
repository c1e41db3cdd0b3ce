// The request decorator, innermost handler of every entry point's chain: stores each request's
// canonical host (and, with CNAME flattening, the flattened host) in the request context for the
// Host rules.
//
//   RequestDecorator d = New(settings);          // settings: optional host resolver
//   Context ctx = co_await d.Decorate(r.Context(), r.Host());
//   GetCanonizedHost(ctx);                        // "example.com" for "Example.COM:8080"
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/middlewares/requestdecorator/host_resolver.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::requestdecorator {

class RequestDecorator {
 public:
  RequestDecorator() = default;
  explicit RequestDecorator(std::shared_ptr<Resolver> resolver) : hostResolver(std::move(resolver)) {}

  // The context of a request for `host` (its Host value): `parent` plus the canonical host and,
  // with flattening on, the flattened host.
  asio::awaitable<platform::core::Context> Decorate(platform::core::Context parent, std::string_view host) const;

  // Decorates `r` (its Host) and calls `next` once with it: `r` carries the decorated context
  // during the call and its own again afterwards. What `next` changes on the request stays
  // changed, for the handlers around this one to see.
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request& r,
                                  platform::http::Handler& next) const;

  // ServeHTTP's decoration where it needs no wait (no flattening, which asks a resolver): gives
  // `r` the decorated context and returns true; false, with nothing done, otherwise. The
  // caller gives `r` its own context back after the call it hands `r` to.
  bool DecorateNow(platform::http::Request& r) const;

  const std::shared_ptr<Resolver>& HostResolver() const { return hostResolver; }

 private:
  bool Flattens() const;

  std::shared_ptr<Resolver> hostResolver;  // absent without a hostResolver section
};

// A constructor of the entry-point chain: its handler lets the decorator serve each request in
// front of the next handler. Never fails.
using Constructor = std::function<platform::core::Result<platform::http::HandlerPtr>(platform::http::HandlerPtr next)>;
Constructor WrapHandler(RequestDecorator decorator);

// A decorator with a resolver made from the settings, or without one.
RequestDecorator New(const std::optional<ResolverSettings>& settings);

// The host without its port: the host part when the text splits as host and port, else the
// whole text.
std::string parseHost(std::string_view host);

// The texts stored by the decorator, empty when absent.
std::string GetCanonizedHost(const platform::core::Context& ctx);
std::string GetCNAMEFlatten(const platform::core::Context& ctx);

}  // namespace engine::middlewares::requestdecorator
