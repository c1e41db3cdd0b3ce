// Add prefix: puts a fixed prefix in front of the request path (and raw path).
//
//   auto h = addprefix::New(ctx, next, {.Prefix = "/api"}, "add@file");  // /foo -> /api/foo
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::addprefix {

namespace dynamic = config::dynamic;

// Fails with "prefix cannot be empty".
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::AddPrefix config,
                                                       std::string name);

}  // namespace engine::middlewares::addprefix
