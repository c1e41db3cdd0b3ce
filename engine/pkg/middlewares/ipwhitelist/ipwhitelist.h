// IP allow list: admits a request only when its client address (chosen by an IP strategy) is
// one of the configured addresses or lies in one of the configured networks; 403 otherwise.
//
//   auto h = ipwhitelist::New(ctx, next, {.SourceRange = {"10.0.0.0/8"}}, "lan@file");
#pragma once

#include <string>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::ipwhitelist {

namespace dynamic = config::dynamic;

// Fails with "sourceRange is empty, IPWhiteLister not created", "cannot parse CIDR whitelist
// %s: %w" or the IP strategy's error.
platform::core::Result<platform::http::HandlerPtr> New(const platform::core::Context& ctx,
                                                       platform::http::HandlerPtr next, dynamic::IPWhiteList config,
                                                       std::string name);

// The request in text form with its field names, for log lines. Credentials and cookies
// (the headers platform::http::IsSecretHeader names) are left out.
std::string RequestText(const platform::http::Request& r);

}  // namespace engine::middlewares::ipwhitelist
