// Finding the controllers a node may join: a static list of addresses, or a DNS name whose
// address records list them. Both answer Discover with sorted "host:port" texts.
//
//   Static peers("10.0.0.2:4242", {"10.0.0.3:4242", "10.0.0.1:4242"});
//   DNS dns(NewResolver(), "controllers.internal", "4242", /*expected=*/3, logger);
//   auto found = dns.Discover(ctx);   // polls once a second until three addresses resolve
//
// Both are immutable once built; each Discover runs in its caller's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::cluster::discovery {

using platform::core::Context;
using platform::core::Result;

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual Result<std::vector<std::string>> Discover(const Context& ctx) = 0;
};

class Static final : public Discoverer {
 public:
  // `first` (when not empty) joins the list; the whole is sorted by text, duplicates and empty
  // entries kept.
  Static(std::string first, std::vector<std::string> peers);
  Result<std::vector<std::string>> Discover(const Context& ctx) override;

 private:
  std::vector<std::string> peers_;
};

inline Static NewStatic(std::string first, std::vector<std::string> peers) {
  return Static(std::move(first), std::move(peers));
}

struct IPAddr {
  std::string IP = {};    // textual form, "10.0.0.1" or "fd00::1"
  std::string Zone = {};  // IPv6 zone, empty when none
};

class IPResolver {
 public:
  virtual ~IPResolver() = default;
  // The A and AAAA addresses of `host`.
  virtual Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) = 0;
};

// The system's resolver configuration (/etc/resolv.conf, /etc/hosts), or only the given name
// servers ("127.0.0.1:5353") when some are named.
std::shared_ptr<IPResolver> NewResolver(std::vector<std::string> servers = {});

class DNS final : public Discoverer {
 public:
  DNS(std::shared_ptr<IPResolver> resolver, std::string domain, std::string port, int expected,
      engine::log::Logger logger)
      : resolver_(std::move(resolver)),
        domain_(std::move(domain)),
        port_(std::move(port)),
        expected_(expected),
        logger_(std::move(logger)) {}

  // Resolves once a second (the first time a second after the call) until at least `expected`
  // addresses come back, then returns all of them as peers; a resolution error ends at once.
  Result<std::vector<std::string>> Discover(const Context& ctx) override;

 private:
  std::shared_ptr<IPResolver> resolver_;
  std::string domain_;
  std::string port_;
  int expected_;
  engine::log::Logger logger_;
};

}  // namespace ombrix::cluster::discovery
