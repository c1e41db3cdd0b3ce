/*
 * Runs one node of the layer at a time and keeps waiters attached to it across a recovery. Start
 * launches the node and leaves a background thread to wait for readiness and run the hook. Wait
 * reads the node and its generation together, and watches the node under a context that a recovery
 * cancels. Recover marks that generation, stops the old node, starts another from altered settings
 * and then publishes a fresh generation. The state they share is guarded by mu_, which is released
 * before calls into the layer's node, as those can block for long.
 */
#include "pkg/cluster/node.h"

namespace ombrix::cluster {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

// One run of the layer's node between recoveries. `recovering` is cancelled when a recovery
// of this run begins; `done` is set when that recovery has finished, with its error if it
// failed (then no later run exists and waiters return the error).
struct Node::Generation {
  Context recovering;
  platform::core::CancelFunc begin;
  // Both outcome fields are read and written under the node's mu_, and cv_ is notified after they
  // change.
  bool done = false;
  std::optional<Error> failed;

  Generation() { std::tie(recovering, begin) = platform::core::WithCancel(Context()); }
};

Node::Node(orch::NodeSettings cfg, EventHandler onReady, engine::log::Logger logger)
    : cfg_(std::move(cfg)),
      onReady_(std::move(onReady)),
      logger_(std::move(logger)),
      generation_(std::make_shared<Generation>()) {
  std::tie(lifetime_, endLifetime_) = platform::core::WithCancel(Context());
}

Node::~Node() {
  // Ending the lifetime first releases a ready wait or a hook that honours its context; the join
  // would otherwise wait on them. A thread still joinable at destruction would terminate the
  // process.
  endLifetime_();
  if (readyTask_.joinable()) readyTask_.join();
}

std::shared_ptr<orch::Node> Node::Current() const {
  std::lock_guard lock(mu_);
  return node_;
}

// Shared by Start and Recover. The node is published before it is started, so Current returns it
// even when the start fails. Call it without mu_, which it takes itself.
Status Node::start(const Context& ctx, const orch::NodeSettings& settings) {
  logger_.Debug("Creating the node");
  auto node = std::make_shared<orch::Node>(settings);
  {
    std::lock_guard lock(mu_);
    node_ = node;
  }
  logger_.Debug("Node created");
  logger_.Debug("Starting node");
  if (auto st = node->Start(ctx); !st) return Failf("unable to start the node: {}", st.error().What());
  logger_.Info("Node started");
  return platform::core::Ok();
}

Status Node::Start(const Context& ctx) {
  // The thread stays joinable after its function returns, so it doubles as the started mark. It is
  // set only after a successful start, so a failed Start may be repeated.
  if (readyTask_.joinable()) return Failf("the node is already started");
  orch::NodeSettings settings;
  {
    std::lock_guard lock(mu_);
    settings = cfg_;
  }
  if (auto st = start(ctx, settings); !st) return st;
  // The thread is bound to this first node. Recover launches no such thread, so the hook runs at
  // most once.
  readyTask_ = std::thread([this, node = Current(), lifetime = lifetime_] { readyWait(node, lifetime); });
  return platform::core::Ok();
}

void Node::readyWait(std::shared_ptr<orch::Node> node, Context lifetime) {
  logger_.Debug("Waiting for node to be ready");
  if (!node->WaitReady(lifetime)) return;
  if (!onReady_) return;
  // Derived from the lifetime, so destroying the object also cancels the hook's context before the
  // five seconds are up.
  auto [ctx, cancel] = platform::core::WithTimeout(lifetime, std::chrono::seconds(5));
  logger_.Debug("Executing ready hook");
  if (auto st = onReady_(ctx, *this); !st) {
    logger_.WithError(st.error()).Error("Failed to run ready hook, stopping the node now");
    {
      // The error is stored before the stop, because a waiter may wake as soon as the node ends
      // and look for it.
      std::lock_guard lock(mu_);
      hookErr_ = Error::Wrap("ready hook", st.error());
    }
    // The stop is clean as far as the layer knows; Wait reports the hook's failure instead.
    (void)Shutdown(Context());
  } else {
    logger_.Info("Node is ready");
  }
  cancel();
}

Status Node::Wait(const Context& ctx) {
  for (;;) {
    std::shared_ptr<orch::Node> node;
    std::shared_ptr<Generation> gen;
    {
      // One lock for both, so that the node is never paired with a generation older than its own
      // recovery.
      std::lock_guard lock(mu_);
      node = node_;
      gen = generation_;
    }
    if (!node) return Failf("the node is not started");
    auto [pass, cancel] = platform::core::WithCancel(ctx);
    Status st;
    {
      auto reg = gen->recovering.OnCancel(cancel);
      st = node->Wait(pass);
    }
    cancel();
    // Checked first: once the caller's context has ended, an error the node gave for the cancelled
    // wait is not reported.
    if (ctx.Done()) return platform::core::Ok();
    if (!gen->recovering.Done()) {
      std::lock_guard lock(mu_);
      // The hook's error replaces only a clean end; an error of the node itself wins.
      if (st && hookErr_) return Failure(*hookErr_);
      return st;
    }
    // A recovery began: wait it out, then watch the restarted node.
    std::unique_lock lock(mu_);
    while (!gen->done) {
      if (ctx.Done()) return platform::core::Ok();
      // The end of ctx does not notify cv_, so the wait wakes every 50 ms to look at it.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (gen->failed) return Failure(*gen->failed);
  }
}

Status Node::Shutdown(const Context& ctx) {
  logger_.Debug("Stopping node");
  auto node = Current();
  if (!node) return platform::core::Ok();
  if (auto st = node->Stop(ctx); !st) return st;
  logger_.Info("Node stopped");
  return platform::core::Ok();
}

void Node::SetUnlockKey(std::string key) {
  std::lock_guard lock(mu_);
  if (auto* m = std::get_if<orch::ManagerSettings>(&cfg_)) m->unlock_key = std::move(key);
}

Status Node::Recover() {
  orch::NodeSettings settings;
  {
    std::lock_guard lock(mu_);
    auto* m = std::get_if<orch::ManagerSettings>(&cfg_);
    if (!m || m->unlock_key.empty()) return Failf("node has no unlock key");
    // Recovery edits this copy, so cfg_ keeps its join settings.
    settings = cfg_;
  }
  std::lock_guard serial(recoverMu_);
  logger_.Debug("Recovering Controller...");
  std::shared_ptr<Generation> gen;
  std::shared_ptr<orch::Node> old;
  {
    std::lock_guard lock(mu_);
    gen = generation_;
    old = node_;
  }
  // This must come before the stop: a waiter woken by the node's end tells a recovery from a final
  // end by this mark.
  gen->begin();
  // A failed recovery leaves no node to watch: the waiters get its error instead of waiting on.
  auto fail = [&](Error err) -> Status {
    {
      std::lock_guard lock(mu_);
      // The failed generation stays in generation_, so later calls of Wait get the error too.
      gen->failed = err;
      gen->done = true;
    }
    cv_.notify_all();
    return Failure(std::move(err));
  };
  if (old) {
    if (auto st = Shutdown(Context()); !st) return fail(Error::Wrap("error stopping the cluster node", st.error()));
    // A bad exit of the old node is only logged; the restart is still tried.
    if (auto st = old->Wait(Context()); !st) {
      logger_.WithError(st.error()).Error("Node did not properly exit, recover might fail");
    }
  }
  auto& m = std::get<orch::ManagerSettings>(settings);
  m.force_new_cluster = true;
  m.join_address.clear();
  m.join_token.clear();
  m.auto_lock_managers = false;
  if (auto st = start(Context(), settings); !st) return fail(Error::Wrap("error starting the node", st.error()));
  logger_.Debug("Waiting for node to be ready");
  if (auto st = Current()->WaitReady(lifetime_); !st) return fail(Error::Wrap("error starting the node", st.error()));
  {
    std::lock_guard lock(mu_);
    // The swap and the mark share one lock, so a waiter that sees done and loops finds the new
    // generation and not the finished one.
    generation_ = std::make_shared<Generation>();
    gen->done = true;
  }
  cv_.notify_all();
  logger_.Info("Node is recovered and ready");
  return platform::core::Ok();
}

}  // namespace ombrix::cluster
