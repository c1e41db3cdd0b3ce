// Peer address resolution: turns a node's candidate addresses (host names, interface names, IP
// literals, each with a port) into one address that accepts TCP connections now.
//
//   auto addr = netutil::GetValidPeer({"proxy1:8484", "10.0.0.7:8484"});   // "10.0.0.7:8484"
//
// Every step blocks: each TCP test waits up to the dial timeout, each name lookup retries for
// up to the lookup budget.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/hostport.h"
#include "platform/core/result.h"

namespace ombrix::netutil {

struct PeerOptions {
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds lookupBudget{5000};
};

// The first candidate, in order, whose resolved address answers and whose host's looked-up
// addresses include one that answers: that address joined with the port.
platform::core::Result<std::string> GetValidPeer(const std::vector<std::string>& candidates, PeerOptions options = {});

// The host and port as one address, an IPv6 literal in brackets.
using platform::core::JoinHostPort;

// One candidate resolved: an interface's only address, an IP literal (not unspecified), or a
// host name that the resolver knows, each joined with the candidate's port.
platform::core::Result<std::string> ResolveCandidate(const std::string& candidate, PeerOptions options = {});

// Whether `address` accepts a TCP connection within `timeout`.
bool Reachable(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace ombrix::netutil
