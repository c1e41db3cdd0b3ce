/*
 * Turns middleware names into handler constructors. BuildChain only qualifies the names; lookup
 * and checks happen in build, when the chain is applied to a handler. There, plugins and chains go
 * to buildPlugin and the rest to the engine's builder. buildPlugin keeps the path of names in the
 * context to stop recursion, lets the matching entry of kPluginKinds check the record and prepare
 * a constructor, and runs that at once, inside a tracing span unless the kind opts out. Errors are
 * returned to the caller, and those of plugins and chains are also recorded on the middleware's
 * info.
 */
#include "pkg/drovane/middleware/builder.h"

#include <fmt/format.h>

#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/server/provider/provider.h"
#include "pkg/drovane/middleware/forcecase/forcecase.h"
#include "pkg/drovane/middleware/hmac/hmac.h"
#include "pkg/drovane/middleware/ifrlimit/ifrlimit.h"
#include "pkg/drovane/middleware/jwtauth/jwtauth.h"
#include "pkg/drovane/middleware/ldapauth/ldapauth.h"
#include "pkg/drovane/middleware/oauthintro/oauthintro.h"
#include "pkg/drovane/middleware/oidc/oidc.h"
#include "pkg/drovane/middleware/ratelimit/ratelimit.h"

namespace ombrix::drovane::middleware {

namespace http = platform::http;
namespace runtime = engine::config::runtime;
namespace dynamic = engine::config::dynamic;
namespace provider = engine::server::provider;
using lib::alice::Constructor;
using platform::core::Context;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;

namespace {

// The qualified names on the current plugin building path, outermost first. The engine
// builder keeps its own stack under its own key, so neither sees the other's entries.
using middlewareStackType = std::vector<std::string>;
const platform::core::ContextKey<middlewareStackType> kMiddlewareStack;

// What a plugin kind's check and constructor may draw on.
struct kindInput {
  // References are enough because this lives for one buildPlugin call. A constructor that a
  // prepare function returns must copy what it needs, as the ones below do, and not capture
  // kindInput itself.
  const Context& ctx;
  const dynamic::Plugin& plugin;
  const std::string& name;
  const LDAPClients& ldapClients;
  const KeySets& jwkSets;
  const auth::Sources& sources;
  distributed::api::IFRTracker* stateEstimator;
  distributed::api::Limiter* rateLimit;
};

// One plugin kind: whether a record sets it, and its check that prepares the constructor.
struct pluginKind {
  bool (*present)(const dynamic::Plugin&);
  Result<Constructor> (*prepare)(const kindInput&);
  bool traced = true;  // wrapped in a tracing span
};

// Makes a presence test from a pointer to an optional member, so setIn<&P::JWTAuth>() yields a
// plain function pointer whose result is true when the record has JWTAuth set.
template <auto Member>
constexpr bool (*setIn())(const dynamic::Plugin&) {
  return [](const dynamic::Plugin& p) { return (p.*Member).has_value(); };
}

// The result points into the sources map; null means no such name. The callers copy the part they
// need into their lambda.
const auth::Source* findSource(const kindInput& in, const std::string& source) {
  auto it = in.sources.find(source);
  return it == in.sources.end() ? nullptr : &it->second;
}

Result<Constructor> prepareLDAP(const kindInput& in) {
  const dynamic::LDAPAuth& record = *in.plugin.LDAPAuth;
  auto it = in.ldapClients.find(record.Source);
  // An entry holding a null client counts as missing, so the constructor isn't handed one.
  if (it == in.ldapClients.end() || !it->second) {
    return Failf("unable to find an LDAP client for the authentication source {:?}", record.Source);
  }
  return Constructor(
      [ctx = in.ctx, client = it->second, record, name = in.name](http::HandlerPtr next) -> Result<http::HandlerPtr> {
        return ldapauth::New(ctx, std::move(next), client, record, name);
      });
}

Result<Constructor> prepareJWT(const kindInput& in) {
  const dynamic::JWTAuth& record = *in.plugin.JWTAuth;
  const auth::Source* src = findSource(in, record.Source);
  // Two separate failures: no source of that name, and a source without JWT settings. Both are
  // found here, before a constructor exists.
  if (!src) return Failf("unable to find a JWT authentication source {:?}", record.Source);
  if (!src->JWT) return Failf("authentication source {:?} is not for JWT", record.Source);
  // Having no key set isn't an error here: key_set stays null and is passed to jwtauth::New as
  // such.
  std::shared_ptr<jwtauth::KeySet> key_set;
  if (auto it = in.jwkSets.find(record.Source); it != in.jwkSets.end()) key_set = it->second;
  return Constructor([ctx = in.ctx, cfg = *src->JWT, key_set, record, name = in.name](http::HandlerPtr next) {
    return jwtauth::New(ctx, std::move(next), cfg, key_set, record, name);
  });
}

Result<Constructor> prepareIntrospection(const kindInput& in) {
  const dynamic::OAuthIntrospection& record = *in.plugin.OAuthIntrospection;
  const auth::Source* src = findSource(in, record.Source);
  if (!src) return Failf("unable to find an oAuth token introspection authentication source {:?}", record.Source);
  if (!src->OAuthIntrospection) {
    return Failf("authentication source {:?} is not for oAuth token introspection", record.Source);
  }
  return Constructor([ctx = in.ctx, cfg = *src->OAuthIntrospection, record, name = in.name](http::HandlerPtr next) {
    return oauthintro::New(ctx, std::move(next), cfg, record, name);
  });
}

Result<Constructor> prepareForceCase(const kindInput& in) {
  return Constructor(
      [headers = in.plugin.ForceCase->Headers.Items()](http::HandlerPtr next) -> Result<http::HandlerPtr> {
        return forcecase::New(std::move(next), headers);
      });
}

Result<Constructor> prepareHMAC(const kindInput& in) {
  const dynamic::HMACAuth& record = *in.plugin.HMACAuth;
  const auth::Source* src = findSource(in, record.Source);
  if (!src) return Failf("unable to find a HMAC authentication source {:?}", record.Source);
  if (!src->HMAC) return Failf("authentication source {:?} has no HMAC config", record.Source);
  return Constructor([ctx = in.ctx, cfg = *src->HMAC, record, name = in.name](http::HandlerPtr next) {
    return hmac::NewMiddlewareFromSource(ctx, std::move(next), cfg, record, name);
  });
}

Result<Constructor> prepareOIDC(const kindInput& in) {
  const dynamic::OIDCAuth& record = *in.plugin.OIDCAuth;
  const auth::Source* src = findSource(in, record.Source);
  if (!src) return Failf("unable to find an OIDC authentication source {:?}", record.Source);
  if (!src->OIDC) return Failf("authentication source {:?} has no OIDC config", record.Source);
  return Constructor([ctx = in.ctx, cfg = *src->OIDC, record, name = in.name](http::HandlerPtr next) {
    return oidc::NewMiddlewareFromSource(ctx, std::move(next), cfg, record, name);
  });
}

// The cluster-wide limits count under the qualified name, which is also the controller's key
// of the limit. Neither builds a tracing span of its own.
Result<Constructor> prepareDistributedInFlight(const kindInput& in) {
  // Of the record only SourceCriterion is passed on. The tracker is captured as a plain pointer
  // and not owned here, so it has to be valid when the constructor runs.
  return Constructor([ctx = in.ctx, criterion = in.plugin.InFlightReq->SourceCriterion, tracker = in.stateEstimator,
                      name = in.name](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return ifrlimit::New(ctx, std::move(next), criterion, tracker, name);
  });
}
Result<Constructor> prepareDistributedRateLimit(const kindInput& in) {
  return Constructor([ctx = in.ctx, criterion = in.plugin.RateLimit->SourceCriterion, limiter = in.rateLimit,
                      name = in.name](http::HandlerPtr next) -> Result<http::HandlerPtr> {
    return ratelimit::New(ctx, std::move(next), criterion, limiter, name);
  });
}

using P = dynamic::Plugin;

// The plugin kinds in the order they are tested; a new kind is one line here.
constexpr pluginKind kPluginKinds[] = {
    {setIn<&P::LDAPAuth>(), &prepareLDAP},
    {setIn<&P::JWTAuth>(), &prepareJWT},
    {setIn<&P::OAuthIntrospection>(), &prepareIntrospection},
    {setIn<&P::InFlightReq>(), &prepareDistributedInFlight, false},
    {setIn<&P::RateLimit>(), &prepareDistributedRateLimit, false},
    {setIn<&P::ForceCase>(), &prepareForceCase},
    {setIn<&P::HMACAuth>(), &prepareHMAC},
    {setIn<&P::OIDCAuth>(), &prepareOIDC},
};

// Gives the path for the recursion message: stack {"a@x", "b@x"} and last "a@x" become
// "a@x->b@x->a@x".
std::string joinStack(const middlewareStackType& stack, const std::string& last) {
  std::string path;
  for (const auto& n : stack) path += n + "->";
  return path + last;
}

}  // namespace

Builder::Builder(const runtime::InfoMap<runtime::MiddlewareInfo>& configs, const LDAPClients& ldap_clients,
                 const KeySets& jwk_sets, const auth::Sources& auth_sources,
                 distributed::api::IFRTracker* state_estimator, distributed::api::Limiter* rate_limit,
                 engine::middlewares::chain::chainBuilder* drovane_builder)
    : configs_(configs),
      ldapClients_(ldap_clients),
      jwkSets_(jwk_sets),
      authSources_(auth_sources),
      stateEstimator_(state_estimator),
      rateLimit_(rate_limit),
      drovaneBuilder_(drovane_builder) {}

lib::alice::Chain Builder::BuildChain(const Context& ctx, const std::vector<std::string>& names) {
  std::vector<Constructor> constructors;
  constructors.reserve(names.size());
  for (const auto& name : names) {
    std::string qualified = provider::GetQualifiedName(ctx, name);
    // The lambda keeps this and a copy of ctx, so the builder must still exist when the chain is
    // applied. The name is qualified now, against the caller's context, but a missing middleware
    // shows up only at that later point.
    constructors.push_back(
        [this, ctx, qualified](http::HandlerPtr next) { return build(ctx, qualified, std::move(next)); });
  }
  return lib::alice::Chain(std::move(constructors));
}

Result<http::HandlerPtr> Builder::build(const Context& ctx, const std::string& name, http::HandlerPtr next) {
  auto it = configs_.find(name);
  if (it == configs_.end() || !it->second) return Failf("middleware {:?} does not exist", name);
  runtime::MiddlewareInfo& info = *it->second;
  if (info.Plugin || info.Chain) {
    auto handler = buildPlugin(ctx, name, info, std::move(next));
    // Recorded on the info as critical and still returned, so the caller's build fails as well.
    if (!handler) info.AddError(handler.error(), /*critical=*/true);
    return handler;
  }
  if (!drovaneBuilder_) return Failf("no builder for the engine middleware {:?}", name);
  // name is already qualified, and the one-name chain is applied straight away to get the handler.
  return drovaneBuilder_->BuildChain(ctx, {name}).Then(std::move(next));
}

Result<http::HandlerPtr> Builder::buildPlugin(const Context& ctx, const std::string& name,
                                              runtime::MiddlewareInfo& info, http::HandlerPtr next) {
  // The provider of this middleware goes into the context, so unqualified names inside it resolve
  // against that provider and not the caller's.
  Context named = provider::AddInContext(ctx, name);
  const middlewareStackType* current = named.Value(kMiddlewareStack);
  // A copy, so siblings don't see each other: a chain listing the same middleware twice in a row
  // is fine, while one that contains itself is caught.
  middlewareStackType stack = current ? *current : middlewareStackType{};
  if (std::find(stack.begin(), stack.end(), name) != stack.end()) {
    return Failf("could not instantiate middleware {}: recursion detected in {}", name, joinStack(stack, name));
  }
  // Pushed after the check, or each middleware would find itself and be taken for recursion.
  stack.push_back(name);
  Context build_ctx = named.WithValue(kMiddlewareStack, std::move(stack));

  std::optional<Constructor> prepared;
  bool traced = true;
  if (info.Chain) {
    // The members take the chain's own provider; the runtime view shows them qualified.
    for (auto& member : info.Chain->Middlewares) member = provider::GetQualifiedName(build_ctx, member);
    // Captures build_ctx, whose stack includes this chain, so members built through this builder
    // with it are checked against the whole path.
    prepared = [this, build_ctx, record = *info.Chain, name](http::HandlerPtr n) {
      return engine::middlewares::chain::New(build_ctx, std::move(n), record, *this, name);
    };
  }
  if (info.Plugin) {
    const kindInput input{build_ctx,    *info.Plugin,    name,      ldapClients_, jwkSets_,
                          authSources_, stateEstimator_, rateLimit_};
    // The loop goes on after a match, since a second kind has to be reported. prepared may also
    // have been set by Chain, so a middleware with both Chain and a plugin kind fails too.
    for (const auto& kind : kPluginKinds) {
      if (!kind.present(*info.Plugin)) continue;
      if (prepared) {
        return Failf(
            "cannot create middleware: multi-types middleware not supported, consider declaring two different pieces "
            "of middleware instead");
      }
      auto c = kind.prepare(input);
      if (!c) return Failure(c.error());
      prepared = std::move(*c);
      traced = kind.traced;
    }
  }
  // Reached when Plugin is present but sets none of the known kinds.
  if (!prepared) {
    return Failf("invalid Ombrix middleware {:?} configuration: invalid middleware type or middleware does not exist",
                 name);
  }
  if (!traced) return (*prepared)(std::move(next));
  // Wrap returns a constructor around the prepared one, and it is applied to next at once.
  return engine::middlewares::tracing::Wrap(build_ctx, std::move(*prepared))(std::move(next));
}

}  // namespace ombrix::drovane::middleware
