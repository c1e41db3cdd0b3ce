// The cluster's own state as named configuration records of the orchestration layer, reached
// through its control API (normally the node's local control socket), and the nodes of the
// cluster. Store and Service are stateless values over a ControlDelegate (control.h) and safe to
// share.
//
//   Store store(socket);
//   auto id = store.UpsertConfig(ctx, {.Name = "static-config"}, json);
//   auto chunks = store.GetConfigs(ctx, {.Prefixes = {"chunk"}, .Labels = {{"update", "7"}}});
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace ombrix::cluster {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;
using platform::core::Status;

// Declared in control.h, which brings the generated gRPC service: the units that only name the
// stored records do not parse it.
class ControlDelegate;

// How a record is named and labelled.
struct Annotation {
  std::string Prefix = {};
  std::string Name = {};
  std::map<std::string, std::string> Labels = {};

  // Name when set, else Prefix, "-" and the current Unix time in nanoseconds.
  std::string ResolveName() const;
};

// Which records a listing returns: a name equal to one of Names or beginning with one of
// Prefixes (any record when both are empty), holding every label (an empty value asks only
// for the key).
struct ConfigFilter {
  std::vector<std::string> Prefixes = {};
  std::vector<std::string> Names = {};
  std::map<std::string, std::string> Labels = {};
};

class Store {
 public:
  explicit Store(std::shared_ptr<ControlDelegate> ctl) : ctl_(std::move(ctl)) {}

  // The new record's identifier.
  Result<std::string> CreateConfig(const Context& ctx, const Annotation& annotation, std::string data);
  // Replaces the one record the annotation designates (or creates it when there is none) in a
  // single write: when the write fails the old record stays. More than one match is refused.
  Result<std::string> UpsertConfig(const Context& ctx, const Annotation& annotation, std::string data);
  Result<api::Config> GetConfigByID(const Context& ctx, const std::string& id);
  // The records with their data, in the layer's order.
  Result<std::vector<api::Config>> GetConfigs(const Context& ctx, const ConfigFilter& filter);
  Status RemoveConfigByID(const Context& ctx, const std::string& id);

 private:
  std::shared_ptr<ControlDelegate> ctl_;
};

// The records of a component that keeps its state in them (certificates, accounts), as an
// interface so that its tests can keep them in memory; StoreRecords is the cluster Store seen
// through it.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<std::string> CreateConfig(const Context& ctx, const Annotation& annotation, std::string data) = 0;
  virtual Result<api::Config> GetConfigByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<api::Config>> GetConfigs(const Context& ctx, const ConfigFilter& filter) = 0;
  virtual Status RemoveConfigByID(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::string> UpsertConfig(const Context& ctx, const Annotation& annotation, std::string data) = 0;
};

class StoreRecords final : public Records {
 public:
  explicit StoreRecords(Store store) : store_(std::move(store)) {}
  explicit StoreRecords(const std::shared_ptr<Store>& store) : store_(*store) {}

  Result<std::string> CreateConfig(const Context& ctx, const Annotation& annotation, std::string data) override;
  Result<api::Config> GetConfigByID(const Context& ctx, const std::string& id) override;
  Result<std::vector<api::Config>> GetConfigs(const Context& ctx, const ConfigFilter& filter) override;
  Status RemoveConfigByID(const Context& ctx, const std::string& id) override;
  Result<std::string> UpsertConfig(const Context& ctx, const Annotation& annotation, std::string data) override;

 private:
  Store store_;
};

// Nodes whose engine label "role" is one of Roles; every node when Roles is empty.
struct NodeFilter {
  std::vector<std::string> Roles = {};
};

// A node as the cluster information and omctl's node list show it. The role from the engine
// label "role": "Controller", "Proxy / Ingress", "Proxy / Mesh", else "Unknown".
std::string NodeRoleName(const api::Node& node);
// "READY" for a ready node whose manager part, if any, is reachable, "DOWN", else "UNKNOWN".
std::string NodeStatusName(const api::Node& node);
// "REACHABLE", "UNREACHABLE" or "UNKNOWN".
std::string ReachabilityName(api::RaftMemberStatus reachability);
// A manager that leads the cluster now.
bool IsLeaderNode(const api::Node& node);

class Service {
 public:
  explicit Service(std::shared_ptr<ControlDelegate> ctl) : ctl_(std::move(ctl)) {}

  Result<std::vector<api::Node>> GetNodes(const Context& ctx, const NodeFilter& filter);
  // Refuses a ready node; a manager is demoted (worker, drained) before it is removed.
  Status RemoveNode(const Context& ctx, const std::string& id);

 private:
  std::shared_ptr<ControlDelegate> ctl_;
};

}  // namespace ombrix::cluster
