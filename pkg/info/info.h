// The cluster information: every node with its role and state, and the platform the cluster
// runs on. Controllers build it (Manager) and publish it to the ingress proxies, which keep
// the last one received (Store) for the cluster API and the dashboard.
//
//   Manager manager(service);
//   auto info = manager.GetInfo(ctx);        // controllers
//   store.Update(*info);  store.Get();       // ingress proxies
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/nullable.h"
#include "pkg/cluster/store.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace ombrix::info {

// "Kubernetes", "Swarm" or "OnPremise".
using PlatformKind = std::string;
inline constexpr std::string_view kPlatformKubernetes = "Kubernetes";
inline constexpr std::string_view kPlatformSwarm = "Swarm";
inline constexpr std::string_view kPlatformOnPremise = "OnPremise";

struct Node {
  std::string ID{};
  std::string Name{};
  std::string Membership{};    // "PENDING" or "ACCEPTED"
  std::string Status{};        // "READY", "DOWN" or "UNKNOWN"
  std::string Availability{};  // "ACTIVE", "PAUSE" or "DRAIN"
  std::string Role{};          // "Proxy / Ingress", "Controller", "Proxy / Mesh" or "Unknown"
  std::string IP{};
  std::string RaftReachability{};  // managers only
  std::string CreatedAt{};         // RFC 3339 in UTC
  bool IsLeader = false;
  bool operator==(const Node&) const = default;
};

struct Info {
  ::engine::types::List<Node> Nodes{};
  PlatformKind Platform{};
  bool operator==(const Info&) const = default;
};

Node toNode(const platform::orchestration::api::Node& node);

// Kubernetes when the in-cluster variables are set; else Swarm when the container engine the
// Docker client variables name (the local daemon by default) lists its Swarm services; else
// OnPremise. Never fails.
PlatformKind DetectPlatform();

class Manager {
 public:
  explicit Manager(std::shared_ptr<cluster::Service> svc) : svc_(std::move(svc)) {}
  platform::core::Result<Info> GetInfo(const platform::core::Context& ctx);
  platform::core::Result<std::vector<Node>> GetNodes(const platform::core::Context& ctx,
                                                     const std::vector<std::string>& roles);

 private:
  std::shared_ptr<cluster::Service> svc_;
};

class Getter {
 public:
  virtual ~Getter() = default;
  virtual Info Get() const = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Update(Info info) = 0;
};

// Written by the cluster-information task, read by request handlers; each under the lock.
class Store final : public Getter, public Updater {
 public:
  Info Get() const override;
  void Update(Info info) override;

 private:
  mutable std::shared_mutex mu_;
  Info info_;
};

const ::engine::config::parser::TypeInfo& DescribeType(const Node*);
const ::engine::config::parser::TypeInfo& DescribeType(const Info*);

}  // namespace ombrix::info
