// The mesh proxy's static configuration, derived from the cluster's each time a static
// configuration is propagated: the fixed "readiness" (1081), "liveness" (1082) and "drovane"
// (8080) entry points and, with a mesh section, one entry point per mesh port ("http-5000"…,
// "tcp-10000"…, "udp-15000"…, as many as the section's limits).
//
//   auto meshStatic = lunet::BuildStaticConfig(clusterStatic);
#pragma once

#include "pkg/config/static/static.h"

namespace ombrix::lunet {

inline constexpr int kReadinessPort = 1081;
inline constexpr int kLivenessPort = 1082;
inline constexpr int kAPIPort = 8080;
inline constexpr int kFirstHTTPPort = 5000;
inline constexpr int kFirstTCPPort = 10000;
inline constexpr int kFirstUDPPort = 15000;

// Never fails and leaves `cluster` unchanged; nothing of the cluster's own entry points,
// providers, access log or certificate resolvers reaches the result.
ombrix::config::static_::Config BuildStaticConfig(const ombrix::config::static_::Config& cluster);

}  // namespace ombrix::lunet
