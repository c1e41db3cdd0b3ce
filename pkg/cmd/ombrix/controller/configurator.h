// Decides how a controller enters the cluster and builds its manager settings: restart from
// the saved state of its node directory, join with the controller token, or bootstrap a new
// cluster when it is the initial leader among the discovered peers (the others wait for the
// token the leader publishes, then join).
//
//   Configurator c(cfg.Discoverer(logger), tokens, discovery::NewResolver(), ProbeTCP, logger);
//   auto built = c.Build(setupCtx, cfg, &executor);   // {settings, Action::kJoin}
//
// Build runs once, on the start-up's thread, and blocks through its waits.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/dial.h"
#include "pkg/cluster/discovery/discovery.h"
#include "pkg/cluster/poll.h"
#include "pkg/cluster/token/store.h"
#include "pkg/cmd/ombrix/controller/config.h"
#include "platform/orchestration/exec/exec.h"
#include "platform/orchestration/node/manager.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Context;
using platform::core::Result;

struct Built {
  platform::orchestration::node::ManagerSettings settings;
  Action action;
};

class Configurator {
 public:
  Configurator(std::shared_ptr<cluster::discovery::Discoverer> discoverer,
               std::shared_ptr<cluster::token::Store> tokens, std::shared_ptr<cluster::discovery::IPResolver> resolver,
               cluster::Dialer dialer, engine::log::Logger logger)
      : discoverer_(std::move(discoverer)),
        tokens_(std::move(tokens)),
        resolver_(std::move(resolver)),
        dialer_(std::move(dialer)),
        logger_(std::move(logger)) {}

  Result<Built> Build(const Context& ctx, const Config& cfg, platform::orchestration::exec::Executor* executor);

  // Whether `advertise` is `first` (by text, or by resolved address and equal ports).
  Result<bool> isInitialLeader(const Context& ctx, const std::string& advertise, const std::string& first);
  // The first peer other than this controller that accepts a TCP connection, within 30 s.
  Result<std::string> pickJoinPeer(const Context& ctx, const std::string& advertise,
                                   const std::vector<std::string>& peers);
  // {IP text, port}; a host name must resolve to exactly one address.
  Result<std::pair<std::string, std::string>> resolveIP(const Context& ctx, const std::string& address);
  Result<cluster::token::Token> waitForJoinToken(const Context& ctx);

  // The waits' pace and limit; tests shorten them.
  cluster::PollOptions poll{};
  std::chrono::nanoseconds pickLimit = std::chrono::seconds(30);

 private:
  std::shared_ptr<cluster::discovery::Discoverer> discoverer_;
  std::shared_ptr<cluster::token::Store> tokens_;
  std::shared_ptr<cluster::discovery::IPResolver> resolver_;
  cluster::Dialer dialer_;
  engine::log::Logger logger_;
};

}  // namespace ombrix::cmd::ombrix::controller
