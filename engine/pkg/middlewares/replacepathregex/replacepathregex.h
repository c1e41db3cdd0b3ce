// Replace path by regular expression: rewrites the (raw) path with an expression and a
// replacement, keeping the old path in X-Replaced-Path.
//
//   auto h = replacepathregex::New(ctx, next, {.Regex = "^/foo/(.*)", .Replacement = "/bar/$1"}, n);
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "engine/pkg/middlewares/replacepath/replacepath.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::replacepathregex {

namespace dynamic = config::dynamic;

inline constexpr std::string_view ReplacedPathHeader = replacepath::ReplacedPathHeader;

// Fails with "error compiling regular expression %s: %w".
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next,
                                                       dynamic::ReplacePathRegex config, std::string name);

}  // namespace engine::middlewares::replacepathregex
