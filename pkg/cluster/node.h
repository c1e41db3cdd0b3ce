// A controller or proxy process as one node of the orchestration layer: start it, run a ready
// hook once it is ready, wait for it to end, stop it, or restart it as a new one-manager
// cluster from its saved state (recovery; a manager holding its unlock key only).
//
//   Node node(settings, [](const Context& ctx, Node& n) { return Init(ctx, n); }, logger);
//   node.Start(ctx);
//   auto st = node.Wait(ctx);     // survives recoveries; returns the node's final error
//
// Start, Wait, Shutdown and Recover may be called from different threads; a recovery is
// serialised by its own lock and meets waiters through a generation of the running node.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/pkg/log/logger.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/node/node.h"

namespace ombrix::cluster {

namespace orch = platform::orchestration::node;
using platform::core::Context;
using platform::core::Status;

class Node;

// The ready hook; it runs with a 5 s deadline.
using EventHandler = std::function<Status(const Context& ctx, Node& node)>;

class Node {
 public:
  Node(orch::NodeSettings cfg, EventHandler onReady, engine::log::Logger logger);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Creates and starts the layer's node, then runs the ready hook in the background once the
  // node is ready; a failing hook stops the node.
  Status Start(const Context& ctx);
  // Blocks until the node ends (its final error, or the ready hook's when the hook stopped it;
  // none after a clean stop) or the context ends (no error). A recovery in between is waited out and the restarted node
  // is watched; a recovery that fails ends the wait with its error.
  Status Wait(const Context& ctx);
  Status Shutdown(const Context& ctx);
  // Restarts the node as a new cluster from its saved state; refused without an unlock key.
  Status Recover();
  // Kept for later recoveries (a controller stores the key it fetched after a bootstrap).
  void SetUnlockKey(std::string key);

  // The layer's node now running; null before Start.
  std::shared_ptr<orch::Node> Current() const;

 private:
  struct Generation;

  Status start(const Context& ctx, const orch::NodeSettings& settings);
  void readyWait(std::shared_ptr<orch::Node> node, Context lifetime);

  orch::NodeSettings cfg_;
  EventHandler onReady_;
  engine::log::Logger logger_;

  mutable std::mutex mu_;  // guards node_, generation_, cfg_'s unlock key
  std::condition_variable cv_;
  std::shared_ptr<orch::Node> node_;
  // Cancelled when a recovery begins; replaced when it has finished.
  std::shared_ptr<Generation> generation_;
  // Why the ready hook failed; the node it stopped then ends with this error.
  std::optional<platform::core::Error> hookErr_;

  std::mutex recoverMu_;
  Context lifetime_;
  std::function<void()> endLifetime_;
  std::thread readyTask_;
};

}  // namespace ombrix::cluster
