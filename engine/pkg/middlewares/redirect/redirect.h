// Redirects: by regular expression over the request's full URL, or to another scheme and port.
// When the rewritten URL equals the old one the request goes on with it instead.
//
//   auto h = redirect::NewRedirectScheme(ctx, next, {.Scheme = "https"}, "to-https@file");
//   // GET http://example.com:8080/a?b=1 -> 302, Location: https://example.com/a?b=1
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::redirect {

namespace dynamic = config::dynamic;

// Fails with the expression compiler's error.
platform::core::Result<platform::http::HandlerPtr> NewRedirectRegex(const platform::core::Context& ctx,
                                                                    platform::http::HandlerPtr next,
                                                                    dynamic::RedirectRegex config, std::string name);

// Fails with "you must provide a target scheme".
platform::core::Result<platform::http::HandlerPtr> NewRedirectScheme(const platform::core::Context& ctx,
                                                                     platform::http::HandlerPtr next,
                                                                     dynamic::RedirectScheme config, std::string name);

// The request's full URL: scheme, host (with port), and the request URI.
std::string rawURL(const platform::http::Request& req);

}  // namespace engine::middlewares::redirect
