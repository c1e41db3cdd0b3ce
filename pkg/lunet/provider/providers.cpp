/*
 * Runs the mesh controller under a retry loop and passes what it produces to two queues. Provide
 * starts run in the pool; run makes one ControllerStore and calls attempt through the back-off
 * until an attempt ends without error or the context ends. Each attempt builds a new controller
 * that writes to that shared store. The internal provider needs no task: it sends its single
 * message from within Provide.
 */
#include "pkg/lunet/provider/providers.h"

#include <thread>

#include "engine/pkg/job/backoff.h"
#include "engine/pkg/safe/routine.h"
#include "engine/pkg/types/duration.h"
#include "mesh/pkg/provider/provider.h"
#include "platform/backoff/backoff.h"

namespace ombrix::lunet::provider {

using platform::core::Error;
using platform::core::Ok;
using platform::core::Status;

void ControllerStore::SetConfig(const engine::config::dynamic::Configuration& cfg) {
  cfgCh_.Send(engine::config::dynamic::Message{.ProviderName = std::string(kLunetProviderName), .Configuration = cfg},
              ctx_);
}

void ControllerStore::SetTopology(const topology::Topology& t) { topoCh_->Send(t, ctx_); }

LunetProvider::LunetProvider(controller::Config cfg, std::shared_ptr<k8s::Client> clients,
                             std::shared_ptr<TopologyChan> topoCh, engine::log::Logger logger, RetrySettings retry)
    : cfg_(std::move(cfg)),
      clients_(std::move(clients)),
      topoCh_(std::move(topoCh)),
      logger_(std::move(logger)),
      retry_(retry) {}

Status LunetProvider::Provide(engine::provider::MessageChan& out, engine::safe::Pool& pool) {
  // The task keeps this and out by reference, so the provider and the queue must both outlive the
  // pool's tasks.
  pool.GoCtx([this, &out](const platform::core::Context& ctx) { run(out, ctx); });
  return Ok();
}

Status LunetProvider::attempt(const std::shared_ptr<ControllerStore>& store, const platform::core::Context& ctx) {
  auto ctrl = controller::NewMeshController(clients_, cfg_, store, logger_);
  if (OnController) OnController(*ctrl);
  // The waiter ends with the attempt as well, so it never outlives the controller it stops.
  auto [attemptCtx, endAttempt] = platform::core::WithCancel(ctx);
  // Run blocks this thread, so a second one turns the end of the context into a Shutdown. It holds
  // ctrl by reference and must therefore be joined before attempt returns.
  std::thread waiter([&ctrl, attemptCtx = attemptCtx] {
    attemptCtx.Wait();
    ctrl->Shutdown();
  });
  auto st = ctrl->Run();
  // When Run returns by itself, ctx may still be live; without this call the waiter would go on
  // waiting and the join would hang.
  endAttempt();
  waiter.join();
  if (!st) {
    ctrl->Shutdown();
    return platform::core::Failure(Error::Wrap("unable to run mesh controller", st.error()));
  }
  return Ok();
}

void LunetProvider::run(engine::provider::MessageChan& out, const platform::core::Context& ctx) {
  // The store gets the context of the whole run, not of one attempt, so its sends give up only
  // when the provider is ending.
  auto store = std::make_shared<ControllerStore>(out, topoCh_, ctx);
  auto operation = engine::safe::OperationWithRecover([&] { return attempt(store, ctx); });

  // With the default 500 ms start, the base wait grows to 750 ms, then 1125 ms, up to maxInterval;
  // the factor 0.5 spreads a 500 ms wait over 250 to 750 ms. The zero elapsed time sets no overall
  // deadline.
  platform::backoff::ExponentialBackOff::Settings settings;
  settings.initial_interval = retry_.initialInterval;
  settings.multiplier = 1.5;
  settings.randomization_factor = 0.5;
  settings.max_interval = retry_.maxInterval;
  settings.max_elapsed_time = platform::backoff::Duration::zero();
  auto backoff = engine::job::NewBackOff(platform::backoff::ExponentialBackOff(settings));
  backoff.MinJobInterval = retry_.minJobInterval;
  auto notify = [&](const Error& err, platform::backoff::Duration wait) {
    logger_.WithError(err).Errorf("Provider connection error. Retrying in {}", engine::types::Duration(wait).String());
  };
  if (auto st = platform::backoff::Retry(ctx, operation, backoff, notify); !st) {
    logger_.Errorf("Cannot connect to provider: {}", st.error().What());
  }
  // Reached after success and failure alike, and only once Retry has returned, so readers of the
  // topologies learn that no more will come.
  topoCh_->Close();
}

Status LunetInternalProvider::Provide(engine::provider::MessageChan& out, engine::safe::Pool& pool) {
  out.Send(engine::config::dynamic::Message{.ProviderName = std::string(kLunetInternalProviderName),
                                            .Configuration = ::mesh::provider::BaseConfiguration(readinessURL_)},
           pool.Ctx());
  return Ok();
}

}  // namespace ombrix::lunet::provider
