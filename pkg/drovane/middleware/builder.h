// The plugin middleware builder: the middleware builder of ingress proxies. It builds the
// plugin middlewares of the dynamic configuration (JWT, LDAP, token introspection, OpenID
// Connect and HMAC authentication, header case, the cluster-wide rate and in-flight limits)
// and every chain (so a chain may name plugin
// middlewares), and hands every other middleware, one name at a time, to the engine builder.
//
//   middleware::Builder builder(runtime.Middlewares, ldap_clients, key_sets, auth_sources, &estimator, &limiter,
//                               &engine_builder);
//   auto handler = builder.BuildChain(router_ctx, {"jwt", "retry@file"}).Then(service);
//
// A failure is recorded on the middleware's runtime entry (critical: the middleware is
// disabled) and returned, so the router manager leaves the routers that use it out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/middlewares/chain/chain.h"
#include "lib/alice/alice.h"
#include "pkg/auth/ldap/ldap.h"
#include "pkg/auth/source.h"
#include "pkg/distributed/api/estimator.h"
#include "pkg/distributed/api/server.h"
#include "pkg/drovane/middleware/jwtauth/keyset.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware {

using KeySets = std::map<std::string, std::shared_ptr<jwtauth::KeySet>>;
using LDAPClients = std::map<std::string, std::shared_ptr<auth::ldap::Client>>;

// Made for one applied dynamic configuration and used only by the task applying it. It refers
// to what it is given and owns none of it: every argument must outlive the chains' application.
class Builder final : public engine::middlewares::chain::chainBuilder {
 public:
  Builder(const engine::config::runtime::InfoMap<engine::config::runtime::MiddlewareInfo>& configs,
          const LDAPClients& ldap_clients, const KeySets& jwk_sets, const auth::Sources& auth_sources,
          distributed::api::IFRTracker* state_estimator, distributed::api::Limiter* rate_limit,
          engine::middlewares::chain::chainBuilder* drovane_builder);

  // One constructor per name, qualified with the context's provider; nothing is looked up or
  // built until the chain is applied. Never fails.
  lib::alice::Chain BuildChain(const platform::core::Context& ctx, const std::vector<std::string>& names) override;

 private:
  platform::core::Result<platform::http::HandlerPtr> build(const platform::core::Context& ctx, const std::string& name,
                                                           platform::http::HandlerPtr next);
  platform::core::Result<platform::http::HandlerPtr> buildPlugin(const platform::core::Context& ctx,
                                                                 const std::string& name,
                                                                 engine::config::runtime::MiddlewareInfo& info,
                                                                 platform::http::HandlerPtr next);

  const engine::config::runtime::InfoMap<engine::config::runtime::MiddlewareInfo>& configs_;
  const LDAPClients& ldapClients_;
  const KeySets& jwkSets_;
  const auth::Sources& authSources_;
  // Null where the proxy has no features server: those kinds then fail visibly.
  distributed::api::IFRTracker* stateEstimator_;
  distributed::api::Limiter* rateLimit_;
  engine::middlewares::chain::chainBuilder* drovaneBuilder_;
};

}  // namespace ombrix::drovane::middleware
