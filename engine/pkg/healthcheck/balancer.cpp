/*
 * Fans each call out to the members in list order, with no lock of its own. A failure partway
 * leaves the earlier members changed, and a server held by two members appears twice in the
 * combined list.
 */
#include "engine/pkg/healthcheck/balancer.h"

namespace engine::healthcheck {

platform::core::Status Balancers::RemoveServer(const platform::http::URL& u) {
  for (const auto& b : members_) {
    if (auto st = b->RemoveServer(u); !st) return st;
  }
  return {};
}

std::vector<platform::http::URL> Balancers::Servers() const {
  std::vector<platform::http::URL> all;
  for (const auto& b : members_) {
    auto servers = b->Servers();
    all.insert(all.end(), std::make_move_iterator(servers.begin()), std::make_move_iterator(servers.end()));
  }
  return all;
}

platform::core::Status Balancers::UpsertServer(const platform::http::URL& u, ServerOptions options) {
  for (const auto& b : members_) {
    if (auto st = b->UpsertServer(u, options); !st) return st;
  }
  return {};
}

}  // namespace engine::healthcheck
