// The name resolver of DNS discovery: platform::dns's address look-up, which reads the system's
// resolver configuration like the C library does, can be pointed at other name servers, and
// gives up when the caller's context ends.
#include "platform/dns/resolver.h"

#include "pkg/cluster/discovery/discovery.h"

namespace ombrix::cluster::discovery {
namespace {

class SystemResolver final : public IPResolver {
 public:
  explicit SystemResolver(std::vector<std::string> servers) : resolver_({.servers = std::move(servers)}) {}

  Result<std::vector<IPAddr>> LookupIPAddr(const Context& ctx, const std::string& host) override {
    auto found = resolver_.LookupAddrs(ctx, host);
    if (!found) return platform::core::Failure(found.error());
    std::vector<IPAddr> addrs;
    addrs.reserve(found->size());
    for (auto& a : *found) addrs.push_back({.IP = std::move(a.ip), .Zone = std::move(a.zone)});
    return addrs;
  }

 private:
  platform::dns::Resolver resolver_;
};

}  // namespace

std::shared_ptr<IPResolver> NewResolver(std::vector<std::string> servers) {
  return std::make_shared<SystemResolver>(std::move(servers));
}

}  // namespace ombrix::cluster::discovery
