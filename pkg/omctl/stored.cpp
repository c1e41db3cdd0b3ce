#include "pkg/omctl/stored.h"

#include <boost/json/parse.hpp>

#include "engine/pkg/config/parser/field_json.h"
#include "platform/gzip/gzip.h"

namespace ombrix::omctl {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Wrapf;
namespace api = cluster::api;

Status StoredStaticConfig::Apply(const Context&, const boost::json::object&) {
  return Failf("the static configuration manager is not available on this controller");
}

Result<boost::json::object> StoredStaticConfig::Get(const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Names = {std::string(kStaticConfigName)}});
  if (!records) return Failure(records.error());
  if (records->empty()) return boost::json::object{};
  const std::string& data = records->front().spec().data();
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(data, ec);
  if (ec || !doc.is_object()) {
    return Failf("unable to decode the stored static configuration: {}",
                 ec ? ec.message() : "not an object");
  }
  return std::move(doc.get_object());
}

Status StoredDynamicConfig::Apply(const Context&, const engine::config::dynamic::Configuration&) {
  return Failf("the dynamic configuration manager is not available on this controller");
}

Status StoredDynamicConfig::Delete(const Context&) {
  return Failf("the dynamic configuration manager is not available on this controller");
}

Result<std::optional<engine::config::dynamic::Configuration>> StoredDynamicConfig::Get(
    const Context& ctx) {
  auto records = store_->GetConfigs(ctx, {.Prefixes = {std::string(kDynamicConfigPrefix)}});
  if (!records) return Failure(records.error());
  if (records->empty()) return std::optional<engine::config::dynamic::Configuration>{};
  auto json = platform::gzip::Decompress(records->front().spec().data());
  if (!json) return Failure(Wrapf(json.error(), "unable to decompress payload: {}", json.error().What()));
  engine::config::dynamic::Configuration conf;
  if (auto st = engine::config::parser::UnmarshalJSON(*json, conf); !st) {
    return Failure(Wrapf(st.error(), "unable to decode payload: {}", st.error().What()));
  }
  return std::optional(std::move(conf));
}

namespace {

std::string RoleName(const api::Node& node) {
  static const std::map<std::string, std::string, std::less<>> kRoles = {
      {"controller", "Controller"}, {"ingress", "Proxy / Ingress"}, {"mesh", "Proxy / Mesh"}};
  if (!node.has_description() || !node.description().has_engine()) return "Unknown";
  const auto& labels = node.description().engine().labels();
  auto it = labels.find("role");
  if (it == labels.end()) return "Unknown";
  auto role = kRoles.find(it->second);
  return role == kRoles.end() ? "Unknown" : role->second;
}

std::string StatusName(const api::Node& node) {
  auto state = node.status().state();
  if (state == api::NodeStatus::DOWN) return "DOWN";
  if (state == api::NodeStatus::READY &&
      (!node.has_manager_status() || node.manager_status().reachability() == api::REACHABLE)) {
    return "READY";
  }
  return "UNKNOWN";
}

std::string ReachabilityName(api::RaftMemberStatus r) {
  switch (r) {
    case api::REACHABLE:
      return "REACHABLE";
    case api::UNREACHABLE:
      return "UNREACHABLE";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

NodeInfo DescribeNode(const api::Node& node) {
  NodeInfo out;
  out.ID = node.id();
  out.Name = node.description().hostname().empty() ? node.spec().annotations().name()
                                                   : node.description().hostname();
  out.Membership = node.spec().membership() == api::NodeSpec::ACCEPTED ? "ACCEPTED" : "PENDING";
  out.Status = StatusName(node);
  switch (node.spec().availability()) {
    case api::NodeSpec::PAUSE:
      out.Availability = "PAUSE";
      break;
    case api::NodeSpec::DRAIN:
      out.Availability = "DRAIN";
      break;
    default:
      out.Availability = "ACTIVE";
  }
  out.Role = RoleName(node);
  out.IP = node.status().addr();
  if (node.has_manager_status()) {
    out.RaftReachability = ReachabilityName(node.manager_status().reachability());
  }
  out.IsLeader = node.spec().desired_role() == api::MANAGER && node.has_manager_status() &&
                 node.manager_status().leader();
  return out;
}

Result<std::vector<NodeInfo>> ClusterNodes::GetNodes(const Context& ctx,
                                                     const cluster::NodeFilter& filter) {
  auto nodes = service_->GetNodes(ctx, filter);
  if (!nodes) return Failure(nodes.error());
  std::vector<NodeInfo> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) out.push_back(DescribeNode(n));
  return out;
}

Status ClusterNodes::RemoveNode(const Context& ctx, const std::string& id) {
  return service_->RemoveNode(ctx, id);
}

Result<Credentials> CAGenerator::Generate(const std::string& cluster) {
  auto creds = gen_->Generate(cluster);
  if (!creds) return Failure(creds.error());
  return Credentials{.CA = creds->CACert, .Cert = creds->Cert, .Key = creds->Key};
}

}  // namespace ombrix::omctl
