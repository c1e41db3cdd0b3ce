// Whether a TCP address accepts connections right now: connect within a time-out, then close.
// Node start-ups use it to pick the first reachable peer.
//
//   if (auto st = cluster::ProbeTCP("10.0.0.1:4242", 1s); st) ...   // it accepted
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/core/result.h"

namespace ombrix::cluster {

// Connects to "host:port" (the host resolved by the system) within `timeout` and closes the
// connection at once. Fails with "dial tcp <address>: <reason>".
platform::core::Status ProbeTCP(const std::string& address, std::chrono::nanoseconds timeout);

// Whether a process accepts connections on the Unix socket at `path` right now (a stale socket
// file left by a process that ended refuses them).
bool UnixSocketInUse(const std::string& path);

// ProbeTCP's shape, so tests can stand in for the network.
using Dialer = std::function<platform::core::Status(const std::string& address, std::chrono::nanoseconds timeout)>;

}  // namespace ombrix::cluster
