/*
 * Keeps a served stream open to ready ingress nodes, driven by the thread that calls Run. Each
 * tick first joins the threads of ended streams, then lists the nodes and opens streams for those
 * not in connected_. When serve returns, the stream's thread takes its node out of connected_ and
 * marks the entry as ended for a later tick to join. mu_ guards both containers but is released
 * before opening, serving or joining, since a stream's thread needs it to finish.
 */
#include "pkg/distributed/streams/streams.h"

#include <atomic>
#include <thread>
#include <vector>

namespace ombrix::distributed::streams {

using platform::core::Context;
namespace orch = platform::orchestration::api;

// Owned jointly by running_ and the thread's lambda, so it stays valid after being erased from the
// map.
struct ProxyStreams::running {
  std::string nodeID;
  Stream stream;
  std::thread thread;
  std::atomic<bool> ended{false};
};

ProxyStreams::ProxyStreams(NodeLister* nodes, engine::log::Logger logger, Opener open, Options options)
    : nodes_(nodes), logger_(std::move(logger)), open_(std::move(open)), options_(std::move(options)) {
  if (!options_.nodeAddress) options_.nodeAddress = [](const orch::Node& n) { return NodeIP(n); };
}

ProxyStreams::~ProxyStreams() { endAll(); }

std::set<std::string> ProxyStreams::ConnectedClients() const {
  std::lock_guard lock(mu_);
  return connected_;
}

void ProxyStreams::endAll() {
  // Taken out under the lock and joined without it: a finishing thread locks mu_, so joining while
  // holding it would deadlock.
  std::map<std::string, std::shared_ptr<running>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
  }
  // All are cancelled before the first join, so the streams wind down together and not one after
  // another.
  for (auto& [_, r] : all) r->stream.cancel();
  for (auto& [_, r] : all) {
    if (r->thread.joinable()) r->thread.join();
  }
}

void ProxyStreams::Run(const Context& ctx) {
  while (!ctx.WaitFor(options_.tick)) connect(ctx);
  endAll();
}

void ProxyStreams::connect(const Context& ctx) {
  // Streams that ended are joined before their nodes get new ones.
  std::vector<std::shared_ptr<running>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->second->ended) {
        ended.push_back(it->second);
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : ended) r->thread.join();

  // While disabled, no new streams open, but the open ones keep running.
  if (options_.enabled && !options_.enabled()) return;
  auto nodes = nodes_->GetNodes(ctx, {"ingress"});
  if (!nodes) {
    logger_.WithError(nodes.error()).Debug("unable to list proxies");
    return;
  }
  for (const auto& node : *nodes) {
    if (ctx.Done()) return;
    if (node.status().state() != orch::NodeStatus::READY) continue;
    {
      std::lock_guard lock(mu_);
      if (connected_.contains(node.id())) continue;
    }
    std::string address = options_.nodeAddress(node);
    if (address.empty()) continue;
    logger_.WithField("nodeID", node.id())
        .WithField("hostname", node.description().hostname())
        .WithField("address", address)
        .Debug("Connecting to distributed client");
    auto stream = open_(address, node.id());
    if (!stream) {
      logger_.WithError(stream.error()).Errorf("unable to create {} client", options_.what);
      continue;
    }
    auto r = std::make_shared<running>();
    r->nodeID = node.id();
    r->stream = std::move(*stream);
    {
      std::lock_guard lock(mu_);
      // Registered before the thread starts; otherwise a stream that ends at once could erase its
      // node first and leave it marked as connected.
      connected_.insert(node.id());
      running_[node.id()] = r;
    }
    r->thread = std::thread([this, r] {
      r->stream.serve();
      {
        std::lock_guard lock(mu_);
        connected_.erase(r->nodeID);
      }
      r->ended = true;
    });
  }
}

}  // namespace ombrix::distributed::streams
