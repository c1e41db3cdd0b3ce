#include "engine/pkg/config/dynamic/source_criterion.h"

#include "engine/pkg/ip/strategy.h"

namespace engine::config::dynamic {

platform::core::Result<std::shared_ptr<const ip::Strategy>> IPStrategy::Get() const {
  if (Depth > 0) return std::make_shared<const ip::DepthStrategy>(Depth);
  if (!ExcludedIPs.empty()) {
    auto checker = ip::NewChecker(ExcludedIPs);
    if (!checker) return platform::core::Failure(checker.error());
    return std::make_shared<const ip::CheckerStrategy>(std::make_shared<const ip::Checker>(std::move(*checker)));
  }
  return std::make_shared<const ip::RemoteAddrStrategy>();
}

platform::core::Result<std::shared_ptr<const ip::Strategy>> GetStrategy(const IPStrategy* s) {
  if (!s) return std::make_shared<const ip::RemoteAddrStrategy>();
  return s->Get();
}

}  // namespace engine::config::dynamic
