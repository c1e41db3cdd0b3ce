// Buffering: reads the whole request body before the request goes on (memory first, then a
// temporary file), keeps the whole answer before it goes back, and can send the request again
// while a retry expression holds.
//
//   auto h = buffering::New(ctx, next, {.MaxRequestBodyBytes = 10 << 20,
//                                       .RetryExpression = "IsNetworkError() && Attempts() < 2"},
//                           "buffer@file");
#pragma once

#include <cstdint>
#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::buffering {

using config::dynamic::Buffering;

// Fails for a negative limit or a retry expression that does not parse.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, Buffering config,
                                                       std::string name);

}  // namespace engine::middlewares::buffering
