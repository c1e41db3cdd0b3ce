// HMAC signature authentication: the client names a shared key by its id and signs chosen
// parts of the request (pseudo-headers "(request-target)", "(created)", "(expires)" and
// headers) within a validity window; the body may be bound by a "Digest" header.
//
//   Authorization: Hmac keyId="k1",algorithm="hmac-sha256",headers="(request-target) (created) (expires)",
//                  signature="<base64>",created="1700000000",expires="1700000060"
//
// A request that passes is forwarded without its Authorization and Proxy-Authorization
// headers; any other is answered 401 with a challenge naming the headers that must be signed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/plugins.h"
#include "pkg/auth/source.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace ombrix::drovane::middleware::hmac {

// A signature may be valid for at most this long ("expires" minus "created"): a captured
// request can only be replayed within it.
inline constexpr std::chrono::seconds kMaxValidity = std::chrono::minutes(5);
// With digest validation, bodies larger than this are refused instead of buffered.
inline constexpr std::size_t kMaxBodyBytes = 8 << 20;

// Fails with "unable to get the key store: <cause>" when the source has no keys.
platform::core::Result<platform::http::HandlerPtr> NewMiddlewareFromSource(const platform::core::Context& ctx,
                                                                           platform::http::HandlerPtr next,
                                                                           const auth::HMACConfig& source,
                                                                           engine::config::dynamic::HMACAuth config,
                                                                           std::string name);

platform::http::HandlerPtr NewMiddleware(const platform::core::Context& ctx, platform::http::HandlerPtr next,
                                         std::vector<std::string> enforced_headers, bool validate_digest,
                                         std::shared_ptr<const auth::HMACKeyStore> key_store, std::string name);

}  // namespace ombrix::drovane::middleware::hmac
