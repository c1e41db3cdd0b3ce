/*
 * Holds a copy of the latest dynamic configuration behind a mutex and picks the distributed limits
 * out of it on request, so one thread can update while others read. Separately, it turns a cluster
 * node into an address that answers.
 */
#include "pkg/distributed/distributed.h"

#include <charconv>

namespace ombrix::distributed {

void DynamicConfiguration::Update(const config::dynamic::Configuration& config) {
  std::lock_guard lock(cfgMu_);
  cfg_ = config;
}

// Builds a fresh map under the lock, so the caller can use it after a later Update. An HTTP
// section without in-flight limits gives nullopt too, never an empty map.
std::optional<InFlightLimitMap> DynamicConfiguration::InFlightReqLimits() const {
  std::lock_guard lock(cfgMu_);
  if (!cfg_.HTTP) return std::nullopt;
  InFlightLimitMap out;
  for (const auto& [name, mw] : cfg_.HTTP->Middlewares) {
    if (mw && mw->Plugin && mw->Plugin->InFlightReq) out[name] = mw->Plugin->InFlightReq->Amount;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<RateLimitMap> DynamicConfiguration::RateLimits() const {
  std::lock_guard lock(cfgMu_);
  if (!cfg_.HTTP) return std::nullopt;
  RateLimitMap out;
  for (const auto& [name, mw] : cfg_.HTTP->Middlewares) {
    if (mw && mw->Plugin && mw->Plugin->RateLimit) out[name] = *mw->Plugin->RateLimit;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string NodeIP(const platform::orchestration::api::Node& node, netutil::PeerOptions options) {
  if (!node.has_description()) return "";
  int port = kDefaultPort;
  const auto& labels = node.description().engine().labels();
  if (auto it = labels.find(std::string(kPortLabel)); it != labels.end()) {
    int parsed = 0;
    const auto& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole label must parse: "9000" gives 9000, while "90x" stops early and keeps 8484.
    if (ec == std::errc() && end == text.data() + text.size()) port = parsed;
  }
  std::string p = std::to_string(port);
  auto found = netutil::GetValidPeer(
      {netutil::JoinHostPort(node.description().hostname(), p), netutil::JoinHostPort(node.status().addr(), p)},
      options);
  return found ? *found : "";
}

}  // namespace ombrix::distributed
