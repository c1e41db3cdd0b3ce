/*
 * Answers Discover with sorted peer addresses, either from a list fixed at construction or from a
 * loop that waits, resolves and counts until it has enough addresses, the resolver fails or the
 * context ends.
 */
#include "pkg/cluster/discovery/discovery.h"

#include <algorithm>
#include <chrono>

#include "platform/core/hostport.h"

namespace ombrix::cluster::discovery {

using platform::core::Failf;

Static::Static(std::string first, std::vector<std::string> peers) : peers_(std::move(peers)) {
  if (!first.empty()) peers_.insert(peers_.begin(), std::move(first));
  std::sort(peers_.begin(), peers_.end());
}

Result<std::vector<std::string>> Static::Discover(const Context&) { return peers_; }

Result<std::vector<std::string>> DNS::Discover(const Context& ctx) {
  logger_.WithField("domain", domain_).WithField("expected", int64_t(expected_)).Info("Discovering cluster using DNS");
  auto next = Context::Clock::now();
  for (;;) {
    // Ticks advance from the previous tick, so look-up time counts towards the second: after a
    // look-up of 1.5 s the wait is negative and the next one starts at once.
    next += std::chrono::seconds(1);
    auto wait = next - Context::Clock::now();
    if (ctx.Done() || (wait > Context::Clock::duration::zero() && ctx.WaitFor(wait))) {
      return Failf("unable to discover peers within deadline: {}", ctx.Err()->What());
    }
    auto addrs = resolver_->LookupIPAddr(ctx, domain_);
    if (!addrs) return Failf("unable to resolve domain IPs: {}", addrs.error().What());
    // A negative count would turn into a huge unsigned number; as 0 it accepts even an empty
    // answer.
    if (addrs->size() < static_cast<std::size_t>(std::max(expected_, 0))) continue;
    std::vector<std::string> peers;
    for (const auto& a : *addrs) {
      std::string host = a.Zone.empty() ? a.IP : a.IP + "%" + a.Zone;
      peers.push_back(platform::core::JoinHostPort(host, port_));
    }
    std::sort(peers.begin(), peers.end());
    return peers;
  }
}

}  // namespace ombrix::cluster::discovery
