// Strip prefix: removes the first matching prefix from the request path and tells the backend
// in X-Forwarded-Prefix.
//
//   auto h = stripprefix::New(ctx, next, {.Prefixes = {"/api"}}, "strip@file");  // /api/x -> /x
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::stripprefix {

namespace dynamic = config::dynamic;

inline constexpr std::string_view ForwardedPrefixHeader = "X-Forwarded-Prefix";

// Never fails.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::StripPrefix config,
                                                       std::string name);

// `text` without `prefix`, keeping a leading "/" (always one with force_slash).
std::string getPrefixStripped(std::string_view text, std::string_view prefix, bool force_slash);

}  // namespace engine::middlewares::stripprefix
