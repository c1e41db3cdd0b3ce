// Middleware builder: turns a router's middleware names into a constructor chain. Each
// constructor, when the chain is applied, looks its middleware up in the runtime
// configuration, refuses recursion, builds the one kind its record configures (wrapped for
// tracing) and records every failure on the middleware's runtime entry.
//
//   middleware::Builder builder(runtime.Middlewares, &serviceManager);
//   auto handler = builder.BuildChain(router_ctx, {"auth", "retry@file"}).Then(service);
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/middlewares/chain/chain.h"
#include "engine/pkg/middlewares/customerrors/customerrors.h"
#include "lib/alice/alice.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::server::middleware {

// Builds an HTTP service by name; handed to the error-page middleware for its error service.
using serviceBuilder = middlewares::customerrors::serviceBuilder;

// Made for one applied dynamic configuration and used only by the task applying it: it takes no
// lock. The runtime entries it writes (errors, statuses, qualified chain members) are read
// afterwards by the API.
class Builder final : public middlewares::chain::chainBuilder {
 public:
  // `configs` and `service_builder` must outlive every application of the chains built here.
  Builder(const config::runtime::InfoMap<config::runtime::MiddlewareInfo>& configs, serviceBuilder* service_builder)
      : configs_(configs), serviceBuilder_(service_builder) {}

  // One constructor per name (qualified at once with the context's provider); nothing is looked
  // up or built until the chain is applied. Never fails.
  lib::alice::Chain BuildChain(const platform::core::Context& ctx, const std::vector<std::string>& names) override;

 private:
  platform::core::Result<platform::http::HandlerPtr> build(const platform::core::Context& ctx, const std::string& name,
                                                           platform::http::HandlerPtr next);
  platform::core::Result<lib::alice::Constructor> buildConstructor(const platform::core::Context& ctx,
                                                                   const std::string& name,
                                                                   config::runtime::MiddlewareInfo& info);

  const config::runtime::InfoMap<config::runtime::MiddlewareInfo>& configs_;
  serviceBuilder* serviceBuilder_;
};

}  // namespace engine::server::middleware
