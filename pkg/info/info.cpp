/*
 * Turns the cluster's node objects into plain Node records, works out which platform the process
 * runs on, and keeps an Info for concurrent readers. Manager::GetInfo lists the nodes through
 * GetNodes, which converts each with toNode, and then adds the result of DetectPlatform. Store is
 * independent of that path: it holds whatever Info was last passed to Update, behind a
 * reader-writer lock. The descriptions at the end tie the members to their key names.
 */
#include "pkg/info/info.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "engine/pkg/config/parser/field_impl.h"
#include "platform/core/rfc3339.h"
#include "platform/docker/client.h"

namespace ombrix::info {

namespace api = platform::orchestration::api;

namespace {

std::string rfc3339(const google::protobuf::Timestamp& ts) {
  return platform::core::FormatRFC3339(std::chrono::sys_seconds(std::chrono::seconds(ts.seconds())) +
                                       std::chrono::nanoseconds(ts.nanos()));
}

}  // namespace

// Protobuf getters return default values for unset submessages, so an absent status simply gives
// an empty IP. Presence is tested only where a default would mislead.
Node toNode(const api::Node& node) {
  Node n;
  n.ID = node.id();
  // The reported hostname wins; a node with no description, or an empty hostname, falls back to
  // the name in its spec annotations.
  n.Name = node.has_description() && !node.description().hostname().empty() ? node.description().hostname()
                                                                            : node.spec().annotations().name();
  n.Membership = api::NodeSpec::Membership_Name(node.spec().membership());
  n.Status = cluster::NodeStatusName(node);
  n.Availability = api::NodeSpec::Availability_Name(node.spec().availability());
  n.Role = cluster::NodeRoleName(node);
  n.IP = node.status().addr();
  // Without this check, a node that has no manager status would show the enum's default
  // reachability instead of an untouched field.
  if (node.has_manager_status()) {
    n.RaftReachability = cluster::ReachabilityName(node.manager_status().reachability());
  }
  // An unset timestamp reads as zero seconds and would be shown as a creation date in 1970.
  if (node.has_meta() && node.meta().has_created_at()) n.CreatedAt = rfc3339(node.meta().created_at());
  n.IsLeader = cluster::IsLeaderNode(node);
  return n;
}

// Tries Kubernetes, then Swarm, and treats every Docker failure as on-premise, so callers always
// get an answer and never an error.
PlatformKind DetectPlatform() {
  // Only the missing service variables make the in-cluster configuration fail for a process
  // outside a cluster; its other failures still mean a pod.
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  // getenv gives null for an unset variable, so each pointer is tested before its first character;
  // a variable set to empty counts as missing.
  if (host && *host && port && *port) return PlatformKind(kPlatformKubernetes);
  auto options = platform::docker::ClientOptionsFromEnvironment();
  if (!options) return PlatformKind(kPlatformOnPremise);
  auto engine = platform::docker::Client::New(std::move(*options));
  if (!engine) return PlatformKind(kPlatformOnPremise);
  // Only a Swarm manager answers a service listing.
  if (!(*engine)->ServiceList(platform::core::Context())) return PlatformKind(kPlatformOnPremise);
  return PlatformKind(kPlatformSwarm);
}

platform::core::Result<std::vector<Node>> Manager::GetNodes(const platform::core::Context& ctx,
                                                            const std::vector<std::string>& roles) {
  auto nodes = svc_->GetNodes(ctx, {.Roles = roles});
  if (!nodes) return platform::core::Failure(nodes.error());
  std::vector<Node> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.push_back(toNode(n));
  return out;
}

// A failed node listing returns before the platform is probed, so no half-filled Info gets out.
platform::core::Result<Info> Manager::GetInfo(const platform::core::Context& ctx) {
  auto nodes = GetNodes(ctx, {});
  if (!nodes) return platform::core::Failure(nodes.error());
  Info info;
  for (auto& n : *nodes) info.Nodes.push_back(std::move(n));
  info.Platform = DetectPlatform();
  return info;
}

// The copy is made before the lock is released, so the caller owns a snapshot that later updates
// cannot change.
Info Store::Get() const {
  std::shared_lock lock(mu_);
  return info_;
}

// Taking the argument by value puts any copying before the lock; only a move happens while readers
// wait.
void Store::Update(Info info) {
  std::unique_lock lock(mu_);
  info_ = std::move(info);
}

// A member is listed with its own name and a lower camel case key, as RaftReachability with
// raftReachability, so a new member needs an entry here too.
OMBRIX_DESCRIBE(Node, "info.Node",
                .Field<&Node::ID>("ID", {.key = "id"})
                    .Field<&Node::Name>("Name", {.key = "name"})
                    .Field<&Node::Membership>("Membership", {.key = "membership"})
                    .Field<&Node::Status>("Status", {.key = "status"})
                    .Field<&Node::Availability>("Availability", {.key = "availability"})
                    .Field<&Node::Role>("Role", {.key = "role"})
                    .Field<&Node::IP>("IP", {.key = "ip"})
                    .Field<&Node::RaftReachability>("RaftReachability", {.key = "raftReachability"})
                    .Field<&Node::CreatedAt>("CreatedAt", {.key = "createdAt"})
                    .Field<&Node::IsLeader>("IsLeader", {.key = "isLeader"}))
OMBRIX_DESCRIBE(Info, "info.Info",
                .Field<&Info::Nodes>("Nodes", {.key = "nodes"}).Field<&Info::Platform>("Platform", {.key = "platform"}))

}  // namespace ombrix::info
