/*
 * Turns calls on configuration records and cluster nodes into single requests on the control API.
 * Store methods first obtain a stub through ControlClient, fill a request, run it under an Rpc
 * built from the caller's context, and wrap a failed gRPC status with what was being attempted.
 * UpsertConfig builds on GetConfigs and CreateConfig, while StoreRecords forwards to a Store it
 * holds. Service does the same for nodes: RemoveNode chains a read, an optional demotion and the
 * removal, in that order. The free functions derive display text and leadership from a node
 * already fetched.
 */
#include "pkg/cluster/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "pkg/cluster/control.h"
#include "pkg/cluster/rpc.h"

namespace ombrix::cluster {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;

// The stub is asked of the delegate on every operation and not kept in Store or Service, which
// hold nothing but the delegate pointer.
Result<std::shared_ptr<api::Control::StubInterface>> ControlClient(ControlDelegate& ctl, const Context& ctx) {
  auto c = ctl.Control(ctx);
  if (!c) return Failure(Error::Wrap("unable to get control client", c.error()));
  return c;
}

// Empty entries are dropped because UpsertConfig passes both its Name and its Prefix, even when
// just one is set. For {.Name = "static-config"} the request carries names ["static-config"] and
// no prefixes. An empty prefix sent along would, read as a prefix, fit every name and so widen the
// match to unrelated records.
void AddNonEmpty(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  for (const auto& s : from) {
    if (!s.empty()) to->Add(std::string(s));
  }
}

// CreateConfig and ReplaceConfig both take their payload from here, so a replacement carries the
// name and labels of the new annotation, not those of the old record. The name is resolved once
// per spec.
api::ConfigSpec Spec(const Annotation& annotation, std::string data) {
  api::ConfigSpec spec;
  spec.mutable_annotations()->set_name(annotation.ResolveName());
  for (const auto& [k, v] : annotation.Labels) (*spec.mutable_annotations()->mutable_labels())[k] = v;
  spec.set_data(std::move(data));
  return spec;
}

}  // namespace

std::string Annotation::ResolveName() const {
  if (!Name.empty()) return Name;
  // The clock is read at each call, so resolving one unnamed annotation twice can give two names.
  // With Prefix "chunk" at 1700000000000000000 ns the name is "chunk-1700000000000000000". Keep
  // the returned identifier to find the record again.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", Prefix, now.count());
}

Result<std::string> Store::CreateConfig(const Context& ctx, const Annotation& annotation, std::string data) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::CreateConfigRequest req;
  *req.mutable_spec() = Spec(annotation, std::move(data));
  api::CreateConfigResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->CreateConfig(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to create config", RpcError(st)));
  }
  return resp.config().id();
}

Result<std::string> Store::UpsertConfig(const Context& ctx, const Annotation& annotation, std::string data) {
  // The lookup uses the annotation's raw Name and Prefix, not ResolveName, whose timestamp would
  // not match an existing record. With Prefix "chunk" and no Name, a record stored earlier as
  // "chunk-1700000000000000000" is found and then replaced under a freshly stamped name.
  auto found =
      GetConfigs(ctx, {.Prefixes = {annotation.Prefix}, .Names = {annotation.Name}, .Labels = annotation.Labels});
  if (!found) return Failure(found.error());
  // With several matches there is no telling which one to replace, so nothing is written.
  if (found->size() > 1) return Failf("{} configs found with the given annotation. Cannot upsert", found->size());
  if (found->empty()) return CreateConfig(ctx, annotation, std::move(data));

  // The removal and the creation go in one write, so a creation the layer refuses keeps the
  // record that was there.
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ReplaceConfigRequest req;
  // The record is addressed by identifier, since its name may change in the same write.
  req.set_config_id(found->front().id());
  *req.mutable_spec() = Spec(annotation, std::move(data));
  api::ReplaceConfigResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->ReplaceConfig(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap(fmt::format("unable to replace config with id {:?}", req.config_id()), RpcError(st)));
  }
  return resp.config().id();
}

Result<api::Config> Store::GetConfigByID(const Context& ctx, const std::string& id) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::GetConfigRequest req;
  req.set_config_id(id);
  api::GetConfigResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->GetConfig(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap(fmt::format("unable to get config with id {:?}", id), RpcError(st)));
  }
  return std::move(*resp.mutable_config());
}

Result<std::vector<api::Config>> Store::GetConfigs(const Context& ctx, const ConfigFilter& filter) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ListConfigsRequest req;
  auto* f = req.mutable_filters();
  AddNonEmpty(filter.Names, f->mutable_names());
  AddNonEmpty(filter.Prefixes, f->mutable_name_prefixes());
  for (const auto& [k, v] : filter.Labels) (*f->mutable_labels())[k] = v;
  api::ListConfigsResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->ListConfigs(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to get configs", RpcError(st)));
  }
  // The response is local and discarded on return, so its records are moved out, sparing a copy of
  // each data payload.
  return std::vector<api::Config>(std::make_move_iterator(resp.mutable_configs()->begin()),
                                  std::make_move_iterator(resp.mutable_configs()->end()));
}

Status Store::RemoveConfigByID(const Context& ctx, const std::string& id) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::RemoveConfigRequest req;
  req.set_config_id(id);
  api::RemoveConfigResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->RemoveConfig(call.Get(), req, &resp); !st.ok()) {
    return Failure(Error::Wrap(fmt::format("unable to remove config with id {:?}", id), RpcError(st)));
  }
  return platform::core::Ok();
}

// store_ is this object's own Store value, but it shares the ControlDelegate with the Store it was
// copied from. This and the following overrides add no wrapping, so errors arrive as Store worded
// them.
Result<std::string> StoreRecords::CreateConfig(const Context& ctx, const Annotation& annotation, std::string data) {
  return store_.CreateConfig(ctx, annotation, std::move(data));
}

Result<api::Config> StoreRecords::GetConfigByID(const Context& ctx, const std::string& id) {
  return store_.GetConfigByID(ctx, id);
}

Result<std::vector<api::Config>> StoreRecords::GetConfigs(const Context& ctx, const ConfigFilter& filter) {
  return store_.GetConfigs(ctx, filter);
}

Status StoreRecords::RemoveConfigByID(const Context& ctx, const std::string& id) {
  return store_.RemoveConfigByID(ctx, id);
}

Result<std::string> StoreRecords::UpsertConfig(const Context& ctx, const Annotation& annotation, std::string data) {
  return store_.UpsertConfig(ctx, annotation, std::move(data));
}

// A node without engine details, without the label, or with a value not listed here gives
// "Unknown". GetNodes filters on the raw label value, so "ingress" is what a filter must hold, not
// "Proxy / Ingress".
std::string NodeRoleName(const api::Node& node) {
  if (!node.has_description() || !node.description().has_engine()) return "Unknown";
  const auto& labels = node.description().engine().labels();
  auto it = labels.find("role");
  if (it == labels.end()) return "Unknown";
  if (it->second == "ingress") return "Proxy / Ingress";
  if (it->second == "controller") return "Controller";
  if (it->second == "mesh") return "Proxy / Mesh";
  return "Unknown";
}

std::string NodeStatusName(const api::Node& node) {
  switch (node.status().state()) {
    case api::NodeStatus::DOWN:
      return "DOWN";
    case api::NodeStatus::READY:
      // A worker has no manager status, so its ready state is enough. A ready manager whose
      // reachability is anything but REACHABLE is shown as "UNKNOWN".
      if (!node.has_manager_status() || node.manager_status().reachability() == api::REACHABLE) return "READY";
      return "UNKNOWN";
    default:
      return "UNKNOWN";
  }
}

std::string ReachabilityName(api::RaftMemberStatus reachability) {
  switch (reachability) {
    case api::REACHABLE:
      return "REACHABLE";
    case api::UNREACHABLE:
      return "UNREACHABLE";
    default:
      return "UNKNOWN";
  }
}

bool IsLeaderNode(const api::Node& node) {
  // The desired role is tested, not the observed one, so a manager whose spec has been switched to
  // worker stops counting as leader even if its status still says so.
  return node.spec().desired_role() == api::MANAGER && node.has_manager_status() && node.manager_status().leader();
}

Result<std::vector<api::Node>> Service::GetNodes(const Context& ctx, const NodeFilter& filter) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::ListNodesResponse resp;
  Rpc call(ctx);
  if (auto st = (*client)->ListNodes(call.Get(), api::ListNodesRequest(), &resp); !st.ok()) {
    return Failure(Error::Wrap("unable to get nodes", RpcError(st)));
  }
  std::vector<api::Node> out;
  for (auto& n : *resp.mutable_nodes()) {
    // The role filter is applied here, as the list request is sent empty. Once roles are asked
    // for, a node that has not reported its engine or has no role label is left out; without roles
    // it is kept.
    if (!filter.Roles.empty()) {
      if (!n.has_description() || !n.description().has_engine()) continue;
      const auto& labels = n.description().engine().labels();
      auto role = labels.find("role");
      if (role == labels.end() ||
          std::find(filter.Roles.begin(), filter.Roles.end(), role->second) == filter.Roles.end()) {
        continue;
      }
    }
    // Moving is sound at this point because the filter has finished reading the node's labels, and
    // the response is not read again.
    out.push_back(std::move(n));
  }
  return out;
}

Status Service::RemoveNode(const Context& ctx, const std::string& id) {
  auto client = ControlClient(*ctl_, ctx);
  if (!client) return Failure(client.error());
  api::GetNodeRequest get;
  get.set_node_id(id);
  api::GetNodeResponse node;
  {
    // Each request in this method gets its own Rpc, because a gRPC client context serves one call
    // and cannot be reused. The block ends the first one before the next begins.
    Rpc call(ctx);
    if (auto st = (*client)->GetNode(call.Get(), get, &node); !st.ok()) {
      return Failure(Error::Wrap("unable to get node to remove", RpcError(st)));
    }
  }
  const api::Node& n = node.node();
  // The raw state decides, not NodeStatusName: a ready manager that is unreachable is displayed as
  // "UNKNOWN" but is still refused here.
  if (n.status().state() == api::NodeStatus::READY) return Failf("unable to remove a ready node");
  // The observed role counts here, so a node still acting as manager is demoted even if its
  // desired role was changed before.
  if (n.role() == api::MANAGER && n.has_manager_status()) {
    api::UpdateNodeRequest update;
    update.set_node_id(id);
    *update.mutable_node_version() = n.meta().version();
    *update.mutable_spec() = n.spec();
    // These two settings are laid over a copy of the current spec, so its other fields go back
    // unchanged. If the update fails, the method returns before any removal is requested.
    update.mutable_spec()->set_desired_role(api::WORKER);
    update.mutable_spec()->set_availability(api::NodeSpec::DRAIN);
    api::UpdateNodeResponse updated;
    Rpc call(ctx);
    if (auto st = (*client)->UpdateNode(call.Get(), update, &updated); !st.ok()) {
      return Failure(Error::Wrap("unable to demote manager node", RpcError(st)));
    }
  }
  api::RemoveNodeRequest remove;
  remove.set_node_id(id);
  api::RemoveNodeResponse removed;
  Rpc call(ctx);
  if (auto st = (*client)->RemoveNode(call.Get(), remove, &removed); !st.ok()) {
    return Failure(Error::Wrap("unable to remove node", RpcError(st)));
  }
  return platform::core::Ok();
}

}  // namespace ombrix::cluster
