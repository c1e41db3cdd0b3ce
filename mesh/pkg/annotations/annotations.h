// The mesh's service annotations: how a service's traffic is carried ("traffic-type": http,
// tcp or udp), the scheme towards its pods, and the retry, rate-limit and circuit-breaker
// middlewares, all under the prefix "mesh.ombrix.io/".
//
//   auto type = GetTrafficType("http", svc.Annotations);   // "tcp" with mesh.ombrix.io/traffic-type: tcp
//   auto middlewares = BuildMiddlewares(svc.Annotations);  // {"retry": Middleware{.Retry = ...}}
//
// Pure functions: no state, no logging.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/middlewares.h"
#include "platform/core/result.h"

namespace mesh::annotations {

using Annotations = std::map<std::string, std::string>;

inline constexpr std::string_view kPrefix = "mesh.ombrix.io/";

inline constexpr std::string_view TrafficTypeHTTP = "http";
inline constexpr std::string_view TrafficTypeTCP = "tcp";
inline constexpr std::string_view TrafficTypeUDP = "udp";

// The error the integer getters return for an absent annotation; compare with IsNotFound.
const platform::core::Error& ErrNotFound();
bool IsNotFound(const platform::core::Error& err);

// The annotation's value, the default when absent, and an error for a value other than http,
// tcp or udp (the value is returned with it).
platform::core::Result<std::string> GetTrafficType(std::string_view default_type, const Annotations& a);
// http (when absent), https or h2c.
platform::core::Result<std::string> GetScheme(const Annotations& a);
platform::core::Result<int64_t> GetRetryAttempts(const Annotations& a);
platform::core::Result<int64_t> GetRateLimitBurst(const Annotations& a);
platform::core::Result<int64_t> GetRateLimitAverage(const Annotations& a);

// The middlewares of the annotations by short name ("retry", "rate-limit", "circuit-breaker");
// the first builder's error fails the whole.
platform::core::Result<std::map<std::string, engine::config::dynamic::Middleware>> BuildMiddlewares(
    const Annotations& a);

}  // namespace mesh::annotations
