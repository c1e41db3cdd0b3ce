// In-flight limit reconciliation: the controller's authoritative in-flight counts of every
// ingress proxy, kept in the "ombrix-inflightreq-state" record and exchanged with the proxies
// once a second.
//
//   ManageIFR(ctx, &dynamicConfiguration, &configStore, &nodes, logger, {.creds = nodeCreds});
//
// Each pass: load the record, list the ready ingress proxies, push the totals (with the stored
// version) to each of them in parallel within 250 ms, merge their changes and store the next
// version. A proxy that cannot be reached is skipped for that pass and logged; the others are
// merged and stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/store.h"
#include "pkg/distributed/api/estimator.h"
#include "pkg/distributed/api/server.h"
#include "pkg/distributed/distributed.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace ombrix::distributed::inflightreq {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kStatePrefix = "ombrix-inflightreq-state";

// Per node id, per middleware: that proxy's own in-flight counts and the limit.
using PerNode = std::map<std::string, api::StateMap>;

struct State {
  std::int64_t Version = 0;
  PerNode PerNodeID = {};

  // Per middleware, the counts summed over all nodes (a sum of 0 stays), with the limit of
  // the first node entry met.
  api::StateMap Global() const;
  std::string MarshalJSON() const;
  static Result<State> UnmarshalJSON(std::string_view data);
};

// What the record store needs of the cluster's configuration records.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<std::vector<cluster::api::Config>> GetConfigs(const Context& ctx,
                                                               const cluster::ConfigFilter& filter) = 0;
  virtual Result<std::string> UpsertConfig(const Context& ctx, const cluster::Annotation& annotation,
                                           std::string data) = 0;
};

class Store {
 public:
  explicit Store(ConfigStore* configs) : configs_(configs) {}
  Result<State> IFRLimitState(const Context& ctx);
  Status SaveIFRLimitState(const Context& ctx, const State& state);

 private:
  ConfigStore* configs_;
};

// One proxy's end of the exchange.
class SyncClient {
 public:
  virtual ~SyncClient() = default;
  virtual Result<::SyncIFRLimitStateResponse> SyncIFRLimitState(std::chrono::system_clock::time_point deadline,
                                                                const ::SyncIFRLimitStateRequest& req) = 0;
};
using SyncClientBuilder =
    std::function<Result<std::shared_ptr<SyncClient>>(const platform::orchestration::api::Node& node)>;

// The default builder: the node's features address (NodeIP), dialled lazily.
SyncClientBuilder DefaultSyncClientBuilder(api::TransportCredentials creds, NodeAddressFunc address = {});

// The clients of the ready proxies, kept between passes.
class Peers {
 public:
  Peers(SyncClientBuilder build, engine::log::Logger logger) : build_(std::move(build)), logger_(std::move(logger)) {}
  // Pushes the totals of `state` to every ready node that has (or gets) a client, in parallel,
  // within `timeout`; the answers by node id.
  std::map<std::string, ::SyncIFRLimitStateResponse> Sync(
      const Context& ctx, const std::vector<platform::orchestration::api::Node>& ready, const State& state,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

 private:
  SyncClientBuilder build_;
  engine::log::Logger logger_;
  std::map<std::string, std::shared_ptr<SyncClient>> clients_;
  // Nodes whose last call failed. Such a node may have handed over its changes in an answer
  // that never arrived, so its next call carries a version it takes as out of sync: it then
  // reports all it has in flight, and the counts lost with that answer cannot stick.
  std::set<std::string> unanswered_;
};

class Reconciler {
 public:
  Reconciler(NodeLister* nodes, Peers* peers, const DynamicConfiguration* dynCfg, engine::log::Logger logger)
      : nodes_(nodes), peers_(peers), dynCfg_(dynCfg), logger_(std::move(logger)) {}
  Result<State> Reconcile(const Context& ctx, State state);

 private:
  NodeLister* nodes_;
  Peers* peers_;
  const DynamicConfiguration* dynCfg_;
  engine::log::Logger logger_;
};

struct Options {
  api::TransportCredentials creds = {};
  std::chrono::milliseconds tick{1000};
  SyncClientBuilder build = {};  // DefaultSyncClientBuilder(creds) when empty
};

// The loop; returns when ctx ends.
void ManageIFR(const Context& ctx, const DynamicConfiguration* dynCfg, ConfigStore* configs, NodeLister* nodes,
               const engine::log::Logger& logger, Options options = {});

}  // namespace ombrix::distributed::inflightreq

namespace ombrix::distributed::inflightreq {

// The cluster's records and nodes behind the contracts above.
class ClusterConfigStore final : public ConfigStore {
 public:
  explicit ClusterConfigStore(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Result<std::vector<cluster::api::Config>> GetConfigs(const Context& ctx,
                                                       const cluster::ConfigFilter& filter) override {
    return store_->GetConfigs(ctx, filter);
  }
  Result<std::string> UpsertConfig(const Context& ctx, const cluster::Annotation& annotation,
                                   std::string data) override {
    return store_->UpsertConfig(ctx, annotation, std::move(data));
  }

 private:
  std::shared_ptr<cluster::Store> store_;
};

class ClusterNodeLister final : public NodeLister {
 public:
  explicit ClusterNodeLister(std::shared_ptr<cluster::Service> nodes) : nodes_(std::move(nodes)) {}
  Result<std::vector<platform::orchestration::api::Node>> GetNodes(const Context& ctx,
                                                                   const std::vector<std::string>& roles) override {
    return nodes_->GetNodes(ctx, {.Roles = roles});
  }

 private:
  std::shared_ptr<cluster::Service> nodes_;
};

}  // namespace ombrix::distributed::inflightreq
