// Compression: gzip-compresses answers of 1400 bytes and more for clients that accept gzip,
// except for requests whose media type is excluded ("application/grpc" always is).
//
//   auto h = compress::New(ctx, next, {.ExcludedContentTypes = {"text/event-stream"}}, "gz@file");
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::compress {

using config::dynamic::Compress;

// Fails when an excluded content type is not a valid media type.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, Compress config,
                                                       std::string name);

// A media type's "type/subtype" in lower case, parameters dropped. On a malformed parameter
// the media type is still given, with the error.
struct MediaType {
  std::string type;
  std::optional<platform::core::Error> err;
};
MediaType ParseMediaType(std::string_view text);

// Exact, case-sensitive membership.
bool contains(const std::vector<std::string>& values, std::string_view value);

}  // namespace engine::middlewares::compress
