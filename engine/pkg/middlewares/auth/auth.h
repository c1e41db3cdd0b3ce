// The authentication middlewares: basic and digest authentication against users lists and
// files, and forward authentication to an outside server.
//
//   auto h = auth::NewBasic(ctx, next, {.Users = {"test:$apr1$..."}}, "basic@file");
//   auto d = auth::NewDigest(ctx, next, {.UsersFile = "/etc/ombrix/digest"}, "digest@file");
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::auth {

namespace dynamic = config::dynamic;

inline constexpr std::string_view kDefaultRealm = "drovane";

// Fail when the users cannot be read or parsed ("error parsing BasicUser: %v").
platform::core::Result<platform::http::HandlerPtr> NewBasic(const platform::core::Context& ctx,
                                                            platform::http::HandlerPtr next, dynamic::BasicAuth config,
                                                            std::string name);
// ("error parsing DigestUser: %v").
platform::core::Result<platform::http::HandlerPtr> NewDigest(const platform::core::Context& ctx,
                                                             platform::http::HandlerPtr next,
                                                             dynamic::DigestAuth config, std::string name);

using UserParser = std::function<platform::core::Result<std::pair<std::string, std::string>>(const std::string& line)>;

// The lines of the users file (trimmed, without empty and "#" lines), then the inline lines,
// parsed into a map in that order (later lines win).
platform::core::Result<std::map<std::string, std::string>> getUsers(const std::string& users_file,
                                                                    const std::vector<std::string>& users,
                                                                    const UserParser& parser);
platform::core::Result<std::vector<std::string>> loadUsers(const std::string& users_file,
                                                           const std::vector<std::string>& users);
platform::core::Result<std::vector<std::string>> getLinesFromFile(const std::string& path);
platform::core::Result<std::pair<std::string, std::string>> basicUserParser(const std::string& line);
platform::core::Result<std::pair<std::string, std::string>> digestUserParser(const std::string& line);

}  // namespace engine::middlewares::auth

namespace engine::middlewares::auth {

// Fails only when the TLS settings cannot be built.
platform::core::Result<platform::http::HandlerPtr> NewForward(const platform::core::Context& ctx,
                                                              platform::http::HandlerPtr next,
                                                              dynamic::ForwardAuth config, std::string name);

// Fills the outgoing request's headers from the incoming one: all headers without the hop-by-hop
// ones, then the X-Forwarded-* set (trusting the incoming values when `trust`).
void writeHeader(const platform::http::Request& incoming, platform::http::Request& outgoing, bool trust);

// `ref` resolved against `base` (RFC 3986).
platform::http::URL ResolveReference(const platform::http::URL& base, const platform::http::URL& ref);

}  // namespace engine::middlewares::auth
