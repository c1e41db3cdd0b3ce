// OpenID Connect authentication: browser users log in with the source's OpenID provider by
// the authorisation code flow. A request without a session is redirected to the provider (or
// refused with 401 where a redirect makes no sense); the callback exchanges the code, checks
// the ID token and its nonce, and stores the session in a sealed cookie; later requests are
// checked against it (refreshed when expired), forwarded with the access token as a bearer
// Authorization and chosen claims as headers. A DELETE to the logout URL ends the session.
//
//   auto h = oidc::NewMiddlewareFromSource(ctx, next, source.OIDC, record, "oidc@file");
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/dynamic/plugins.h"
#include "pkg/auth/source.h"
#include "pkg/drovane/middleware/oidc/provider.h"
#include "pkg/drovane/middleware/oidc/session.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::oidc {

// Fills the defaults into the record: scopes, state cookie and session settings.
void ApplyDefaultValues(engine::config::dynamic::OIDCAuth& cfg);

// Checks the settings, discovers the provider (once per source, see auth::OIDCConfig) and
// builds the middleware. `discover` replaces the network discovery in tests.
platform::core::Result<platform::http::HandlerPtr> NewMiddlewareFromSource(
    const platform::core::Context& ctx, platform::http::HandlerPtr next, const auth::OIDCConfig& source,
    engine::config::dynamic::OIDCAuth config, std::string name, const auth::OIDCConfig::Discover& discover = Discover);

}  // namespace ombrix::drovane::middleware::oidc
