// JWT authentication: every request must carry a JSON Web Token (in "Authorization: Bearer"
// or a query parameter) signed with the source's secret (HS*), public key or key set (RS*,
// ES*), valid now, and, when configured, satisfying a claim expression. Chosen claims become
// request headers; the request is then forwarded.
//
//   auto h = jwtauth::New(ctx, next, source.JWT, key_set, record, "jwt@file");
//
// Answers: 401 with an empty body for a missing, malformed, expired or unverifiable token, 403
// when the claim expression is false, 500 when a claim cannot be a header value.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/dynamic/plugins.h"
#include "pkg/auth/source.h"
#include "pkg/drovane/middleware/jwtauth/keyset.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::jwtauth {

// `key_set` may be null (the source has none). `client` fetches the key sets of token issuers;
// null makes one.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, const auth::JWTConfig& source,
                                                       std::shared_ptr<KeySet> key_set,
                                                       engine::config::dynamic::JWTAuth record, std::string name,
                                                       std::shared_ptr<platform::http::Client> client = nullptr);

}  // namespace ombrix::drovane::middleware::jwtauth
