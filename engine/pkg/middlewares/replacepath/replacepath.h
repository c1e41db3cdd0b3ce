// Replace path: sets the request path to a fixed one, keeping the old path in X-Replaced-Path.
//
//   auto h = replacepath::New(ctx, next, {.Path = "/new"}, "replace@file");
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middlewares.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::replacepath {

namespace dynamic = config::dynamic;

inline constexpr std::string_view ReplacedPathHeader = "X-Replaced-Path";

// Never fails.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::ReplacePath config,
                                                       std::string name);

}  // namespace engine::middlewares::replacepath
