// What both controller-side loops of the distributed limits need: the limits of the last
// merged dynamic configuration (DynamicConfiguration), and the reachable features address of
// an ingress proxy's node (NodeIP).
//
//   DynamicConfiguration dyn;
//   watcher.AddListener("distributed", [&](const auto& c) { dyn.Update(c); });
//   if (auto limits = dyn.RateLimits()) ...;      // absent: nothing to do this tick
//   std::string address = NodeIP(node);             // "" when none answers
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/dynamic/payload.h"
#include "pkg/netutil/netutil.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace ombrix::distributed {

inline constexpr int kDefaultPort = 8484;
inline constexpr std::string_view kPortLabel = "distributed-port";

using RateLimitMap = std::map<std::string, ::engine::config::dynamic::DistributedRateLimit>;
using InFlightLimitMap = std::map<std::string, std::int64_t>;

class DynamicConfiguration {
 public:
  // Keeps the four sections of `config` in place of the previous ones.
  void Update(const config::dynamic::Configuration& config);
  // The distributed in-flight limits by middleware name; absent when there is none.
  std::optional<InFlightLimitMap> InFlightReqLimits() const;
  // The distributed rate limits by middleware name; absent when there is none.
  std::optional<RateLimitMap> RateLimits() const;

 private:
  mutable std::mutex cfgMu_;
  config::dynamic::Configuration cfg_;
};

// The node's features address: its host name, then its address as the managers see it, each
// with the port of its "distributed-port" label (8484 when absent or not a number); "" when
// neither answers.
std::string NodeIP(const platform::orchestration::api::Node& node, netutil::PeerOptions options = {});

// Lists cluster nodes whose role is one of `roles`.
class NodeLister {
 public:
  virtual ~NodeLister() = default;
  virtual platform::core::Result<std::vector<platform::orchestration::api::Node>> GetNodes(
      const platform::core::Context& ctx, const std::vector<std::string>& roles) = 0;
};

// How the loops find a node's address; NodeIP unless a test says otherwise.
using NodeAddressFunc = std::function<std::string(const platform::orchestration::api::Node&)>;

}  // namespace ombrix::distributed
