// Replace path: sets the request path to a fixed one, keeping the old path in X-Replaced-Path.
// ServeReplacedPath is that move of a request to a new path, for the middlewares that replace
// paths.
//
//   auto h = replacepath::New(ctx, next, {.Path = "/new"}, "replace@file");
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::replacepath {

namespace dynamic = config::dynamic;

inline constexpr std::string_view ReplacedPathHeader = "X-Replaced-Path";

// Moves the request to `raw_path` and lets `next` serve it: the path it had goes to
// X-Replaced-Path (its raw form when it has one), the raw path becomes `raw_path` and the path
// its decoded form. A raw path that does not decode is logged through the middleware's logger
// (`name`, `type_name`) and answered with 500.
boost::asio::awaitable<void> ServeReplacedPath(const platform::http::HandlerPtr& next,
                                               platform::http::ResponseWriter& w, platform::http::Request& r,
                                               std::string raw_path, std::string_view name, std::string_view type_name);

// Never fails.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::ReplacePath config,
                                                       std::string name);

}  // namespace engine::middlewares::replacepath
