// Replace path by regular expression: rewrites the (raw) path with an expression and a
// replacement, keeping the old path in X-Replaced-Path.
//
//   auto h = replacepathregex::New(ctx, next, {.Regex = "^/foo/(.*)", .Replacement = "/bar/$1"}, n);
#pragma once

#include <string>

#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::replacepathregex {

// The configuration record (key "replacePathRegex").
struct ReplacePathRegex {
  std::string Regex;
  std::string Replacement;
  friend bool operator==(const ReplacePathRegex&, const ReplacePathRegex&) = default;
};

inline constexpr std::string_view ReplacedPathHeader = "X-Replaced-Path";

// Fails with "error compiling regular expression %s: %w".
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next,
                                                       ReplacePathRegex config, std::string name);

}  // namespace engine::middlewares::replacepathregex
