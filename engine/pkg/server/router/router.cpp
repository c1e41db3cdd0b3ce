/*
 * Builds the HTTP handler of each entry point from the runtime configuration. BuildHandlers calls
 * buildEntryPointHandler for the rule router, which calls buildRouterHandler for each router and,
 * through it, buildHTTPHandler for the middlewares and the service. An error in one router is
 * stored on its runtime entry and the loop goes on with the next. routerHandlers_ is shared by the
 * calls on one Manager, so the order of entry points decides which of them builds a shared router.
 * The context gathers the log fields and the router's provider on the way down, and names are
 * qualified from it.
 */
#include "engine/pkg/server/router/router.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/accesslog/field_handler.h"
#include "engine/pkg/middlewares/recovery/recovery.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/rules/rules.h"
#include "engine/pkg/server/provider/provider.h"

namespace engine::server::router {

namespace http = platform::http;
namespace runtime = config::runtime;
namespace accesslog = middlewares::accesslog;
using lib::alice::Chain;
using lib::alice::Constructor;
using platform::core::Context;
using platform::core::Result;

namespace {

constexpr std::string_view kRecoveryMiddlewareName = "drovane-internal-recovery";

Constructor fieldHandler(std::string name, std::string value, accesslog::FieldApply apply) {
  // The lambda owns its strings, so it does not depend on the caller's arguments. It is not
  // mutable, so a call leaves the captures intact and the constructor can run again.
  return [name = std::move(name), value = std::move(value),
          apply = std::move(apply)](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return accesslog::NewFieldHandler(std::move(next), name, value, apply);
  };
}

}  // namespace

Manager::Manager(runtime::Configuration* conf, serviceManager* service_manager, middlewareBuilder* middlewares_builder,
                 const middleware::ChainBuilder* chain_builder, responseModifierBuilder modifier_builder)
    : serviceManager_(service_manager),
      middlewaresBuilder_(middlewares_builder),
      chainBuilder_(chain_builder),
      modifierBuilder_(std::move(modifier_builder)),
      conf_(conf) {}

std::map<std::string, http::HandlerPtr> Manager::BuildHandlers(const Context& root_ctx,
                                                               const std::vector<std::string>& entry_points, bool tls) {
  std::map<std::string, std::map<std::string, std::shared_ptr<runtime::RouterInfo>>> by_entry_point;
  if (conf_) by_entry_point = conf_->GetRoutersByEntryPoints(root_ctx, entry_points, tls);

  std::map<std::string, http::HandlerPtr> handlers;
  for (const auto& [entry_point, routers] : by_entry_point) {
    Context ctx = log::With(root_ctx, log::Str("entryPointName", entry_point));
    auto handler = buildEntryPointHandler(ctx, routers);
    if (!handler) {
      log::FromContext(ctx).Error(handler.error().What());
      // An entry point that fails here has no entry in handlers, and the second loop starts it
      // from the 404 handler.
      continue;
    }
    auto wrapped = Chain({fieldHandler("entryPointName", entry_point, accesslog::AddOriginFields)}).Then(*handler);
    if (!wrapped) {
      log::FromContext(ctx).Error(wrapped.error().What());
      // The routes work without the access-log field, so they are kept unwrapped.
      handlers[entry_point] = *handler;
      continue;
    }
    handlers[entry_point] = *wrapped;
  }

  // Goes through the requested names rather than by_entry_point, which may lack those without
  // routers.
  for (const auto& entry_point : entry_points) {
    Context ctx = log::With(root_ctx, log::Str("entryPointName", entry_point));
    auto it = handlers.find(entry_point);
    http::HandlerPtr handler = it != handlers.end() ? it->second : http::NotFoundHandler();
    if (!chainBuilder_) {
      handlers[entry_point] = handler;
      continue;
    }
    auto chained = chainBuilder_->Build(ctx, entry_point).Then(handler);
    if (!chained) {
      log::FromContext(ctx).Error(chained.error().What());
      continue;
    }
    handlers[entry_point] = *chained;
  }
  return handlers;
}

Result<http::HandlerPtr> Manager::buildEntryPointHandler(
    const Context& ctx, const std::map<std::string, std::shared_ptr<runtime::RouterInfo>>& routers) {
  auto rule_router = rules::NewRouter();
  if (!rule_router) return platform::core::Failure(rule_router.error());

  for (const auto& [name, info] : routers) {
    if (!info) continue;
    // The provider must be in the context before any of the router's names is qualified: for
    // router "r@file", a middleware "auth" becomes "auth@file".
    Context router_ctx = log::With(provider::AddInContext(ctx, name), log::Str("routerName", name));
    auto logger = log::FromContext(router_ctx);
    auto handler = buildRouterHandler(router_ctx, name, *info);
    if (!handler) {
      info->AddError(handler.error(), /*critical=*/true);
      logger.Error(handler.error().What());
      continue;
    }
    // The rule is handed over only after the handler is built, so a router whose rule is refused
    // has already been built and stored in routerHandlers_.
    if (auto st = (*rule_router)->AddRoute(info->Rule, info->Priority, *handler); !st) {
      info->AddError(st.error(), /*critical=*/true);
      logger.Error(st.error().What());
    }
  }
  (*rule_router)->SortRoutes();

  http::HandlerPtr routes = *rule_router;
  // Recovery wraps the rule router as a whole, so it covers the handlers of all routes. The
  // context is captured by reference, which holds because the chain is built before this function
  // returns.
  return Chain({[&ctx](http::HandlerPtr next) -> Result<http::HandlerPtr> {
           return middlewares::recovery::New(ctx, std::move(next), std::string(kRecoveryMiddlewareName));
         }})
      .Then(routes);
}

Result<http::HandlerPtr> Manager::buildRouterHandler(const Context& ctx, const std::string& name,
                                                     runtime::RouterInfo& router) {
  // An entry point's routers come in name order: a name past the last one built is new and
  // goes at the end without a search of the routers built so far.
  auto at = routerHandlers_.end();
  // Suppose "a@file" and "c@file" are built already. For "b@file" the last key is not smaller, so
  // lower_bound finds "c@file", which differs and becomes the insertion hint; for "a@file" it
  // finds the finished handler.
  if (!routerHandlers_.empty() && !(std::prev(at)->first < name)) {
    at = routerHandlers_.lower_bound(name);
    if (at != routerHandlers_.end() && at->first == name) return at->second;
  }

  auto handler = buildHTTPHandler(ctx, name, router);
  // A failure is not stored, so the next entry point that lists this router tries to build it
  // again.
  if (!handler) return handler;

  http::HandlerPtr result = accesslog::NewFieldHandler(*handler, std::string(accesslog::RouterName), name);
  routerHandlers_.emplace_hint(at, name, result);
  return result;
}

Result<http::HandlerPtr> Manager::buildHTTPHandler(const Context& ctx, const std::string& name,
                                                   runtime::RouterInfo& router) {
  // The runtime view shows the qualified names.
  std::vector<std::string> qualified;
  qualified.reserve(router.Middlewares.size());
  for (const auto& m : router.Middlewares) qualified.push_back(provider::GetQualifiedName(ctx, m));
  // Names that hold '@' pass GetQualifiedName unchanged, so building the router a second time does
  // not append the provider twice.
  if (!router.Middlewares.IsNil()) router.Middlewares.Items() = qualified;

  ResponseModifier modifier = modifierBuilder_ ? modifierBuilder_(ctx, qualified) : ResponseModifier{};

  // The checks come after the names are written back, so a router without a service shows
  // qualified middleware names too.
  if (router.Service.empty()) return platform::core::Failf("the service is missing on the router");
  if (!serviceManager_) return platform::core::Failf("no service manager to build the service {}", router.Service);
  auto service = serviceManager_->BuildHTTP(ctx, router.Service, std::move(modifier));
  if (!service) return platform::core::Failure(std::move(service).error());

  Chain chain = middlewaresBuilder_ ? middlewaresBuilder_->BuildChain(ctx, qualified) : Chain();
  // The tracing forwarder is the innermost handler, wrapped by the router's middlewares.
  return chain.Then(middlewares::tracing::NewForwarder(ctx, name, router.Service, std::move(*service)));
}

}  // namespace engine::server::router
