// OAuth 2.0 token introspection (RFC 7662): every request's bearer token (from
// "Authorization: Bearer" or a query parameter) is sent to the source's introspection endpoint;
// only an answer whose "active" is true lets the request through, optionally checked against a
// claim expression, with chosen members copied into request headers.
//
//   auto h = oauthintro::New(ctx, next, source.OAuthIntrospection, record, "intro@file");
//
// Answers: 401 without a token or for an inactive one, 403 when the claim expression is
// false, 500 when the endpoint cannot answer. Answers are not cached.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/dynamic/plugins.h"
#include "pkg/auth/source.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::oauthintro {

platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next,
                                                       const auth::OAuthIntrospection& source,
                                                       engine::config::dynamic::OAuthIntrospection record,
                                                       std::string name);

}  // namespace ombrix::drovane::middleware::oauthintro
