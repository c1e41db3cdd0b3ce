/*
 * Builds the handler a node calls once it is ready, and the bootstrap steps behind it. Init moves
 * its options into a closure; when that runs, it opens clients on the configured socket whatever
 * the action, and only a bootstrap goes on to the unlock key, the join tokens and then the
 * services. The sequence returns at its first error, so services are scheduled only after both
 * tokens are stored. Steps already done are not rolled back.
 */
#include "pkg/cmd/ombrix/controller/init.h"

#include "pkg/cluster/controller/socket.h"
#include "pkg/cmd/ombrix/controller/wrap.h"
#include "pkg/service/cleanup/cleanup.h"
#include "pkg/service/collector/collector.h"
#include "pkg/service/propagate/specs.h"

namespace ombrix::cmd::ombrix::controller {

using platform::core::Error;
using platform::core::Failure;
using platform::core::Wrapf;
namespace token = cluster::token;

namespace {

using internal::Wrap;

}  // namespace

std::vector<BootstrapService> DefaultBootstrapServices() {
  return {
      {.spec = [] { return Result<platform::orchestration::api::ServiceSpec>(service::collector::NewSpec()); },
       .buildError = "unable to build webapi spec",
       .scheduleError = "unable to schedule webapi service"},
      // Ingress proxies hold no pending challenge until a resolver writes one.
      {.spec =
           [] {
             return service::propagate::NewChallengesSpec(
                 std::map<std::string, std::map<std::string, std::string>>{},
                 std::map<std::string, ::engine::provider::acme::Certificate>{},
                 std::string(service::propagate::kRoleIngress));
           },
       .buildError = "unable to create a new ACME challenge spec",
       .scheduleError = "unable to schedule the ACME challenge service",
       .scheduleSeparator = "; "},
      {.spec = [] { return service::cleanup::NewSpec(service::cleanup::kDefaultGracePeriod); },
       .buildError = "unable to build cleanup spec",
       .scheduleError = "unable to schedule cleanup service"},
  };
}

// Both tokens are fetched before either is stored, so a failed fetch leaves the store untouched.
// If the second Set fails, the controller token stays stored.
Status BootstrapTokens(const Context& ctx, token::ClusterLister& lister, token::UnlockKeyGetter& keys,
                       token::Store& store) {
  auto tokens = token::Fetch(ctx, lister, keys);
  if (!tokens) return Wrap("unable to fetch tokens", tokens.error());
  if (auto st = store.Set(ctx, tokens->Controller); !st) {
    return Wrap("unable to set the controller token", st.error());
  }
  if (auto st = store.Set(ctx, tokens->Proxy); !st) {
    return Wrap("unable to set the proxy token", st.error());
  }
  return {};
}

Status bootstrapServices(const Context& ctx, const InitOpts& opts) {
  for (const auto& service : opts.BootstrapServices) {
    auto spec = service.spec();
    if (!spec) return Wrap(service.buildError, spec.error());
    // Checked inside the loop, so an empty service list needs no scheduler, and after the build,
    // so a build error is reported ahead of a missing scheduler.
    if (!opts.Scheduler) return Failure(Error(service.scheduleError + ": no scheduler"));
    if (auto st = opts.Scheduler->Schedule(ctx, *spec); !st) {
      // Wrap fixes the separator at ": ", so the text is put together here: the ACME entry gives
      // "unable to schedule the ACME challenge service; no leader".
      return Failure(Wrapf(st.error(), "{}{}{}", service.scheduleError, service.scheduleSeparator, st.error().What()));
    }
  }
  return {};
}

cluster::EventHandler Init(InitOpts opts) {
  return [opts = std::move(opts)](const Context& ctx, cluster::Node& node) -> Status {
    opts.Logger.WithField("action", std::string(String(opts.Action))).Debug("Initializing node...");
    auto clients = cluster::controller::NewClients(ctx, opts.Config.Socket);
    if (!clients) return Wrap("unable to create cluster client", clients.error());
    if (opts.Action == Action::kBootstrap) {
      // One source serves BootstrapTokens as both the cluster lister and the unlock key getter.
      cluster::controller::TokenSource source(clients->Control, clients->CA);
      auto key = source.GetUnlockKey(ctx, {});
      if (!key) return Wrap("unable to get unlock key", key.error());
      // Set before the tokens are fetched, so the node holds the key even if a later step fails.
      node.SetUnlockKey(key->unlock_key());
      // A bootstrap needs TokenStore to be set; start and join do not touch it.
      if (auto st = BootstrapTokens(ctx, source, source, *opts.TokenStore); !st) {
        return Wrap("unable to bootstrap the cluster", st.error());
      }
      if (auto st = bootstrapServices(ctx, opts); !st) {
        return Wrap("unable to bootstrap services", st.error());
      }
    }
    opts.Logger.Debug("Node is initialized");
    return {};
  };
}

}  // namespace ombrix::cmd::ombrix::controller
