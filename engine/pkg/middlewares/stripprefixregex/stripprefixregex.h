// Strip prefix by regular expression: removes the first expression's match when it begins the
// path, and tells the backend in X-Forwarded-Prefix.
//
//   auto h = stripprefixregex::New(ctx, next, {.Regex = {"^/api/[a-z]+"}}, n);  // /api/abc/x -> /x
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::stripprefixregex {

namespace dynamic = config::dynamic;

// Fails with the compiler's error for the first expression that does not compile.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next,
                                                       dynamic::StripPrefixRegex config, std::string name);

}  // namespace engine::middlewares::stripprefixregex
