/*
 * Keeps one shadow service in the mesh namespace for each service it is given, with the service's
 * port numbers pointing at mesh proxy ports. CreateOrUpdate looks up the shadow, releases mappings
 * the service no longer needs, works out the new ports and then creates, updates or deletes the
 * shadow. TCP and UDP ports come from the two state tables, which must stay in step with the
 * shadows because they are reloaded from them; HTTP ports follow from a port's position alone.
 * Delete releases the mappings and removes the shadow.
 */
#include "mesh/pkg/controller/shadow_service.h"

#include <algorithm>
#include <charconv>

#include "engine/pkg/provider/kubernetes/k8s/errors.h"
#include "mesh/pkg/annotations/annotations.h"
#include "platform/json/json.h"

namespace mesh::controller {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;

namespace {

// Accepts an optional sign and then digits only. Empty text, a lone sign, a suffix as in "17+" and
// a number too large for int all give nullopt.
std::optional<int> ParseDecimal(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

bool SameTargetPort(const k8s::ServicePort& a, const k8s::ServicePort& b) {
  return a.TargetPort.IsString == b.TargetPort.IsString && a.TargetPort.IntVal == b.TargetPort.IntVal &&
         a.TargetPort.StrVal == b.TargetPort.StrVal;
}

// Some port has the same number and protocol.
bool containsPort(const std::vector<k8s::ServicePort>& ports, const k8s::ServicePort& p) {
  return std::any_of(ports.begin(), ports.end(),
                     [&](const auto& x) { return x.Port == p.Port && x.Protocol == p.Protocol; });
}

// No port has the same number, protocol and target port.
bool needsCleanup(const std::vector<k8s::ServicePort>& ports, const k8s::ServicePort& p) {
  return std::none_of(ports.begin(), ports.end(), [&](const auto& x) {
    return x.Port == p.Port && x.Protocol == p.Protocol && SameTargetPort(x, p);
  });
}

json::array PortsJSON(const std::vector<k8s::ServicePort>& ports) {
  json::array out;
  for (const auto& p : ports) out.push_back(k8s::ToJSON(p));
  return out;
}

}  // namespace

std::pair<int, int> ParseServerVersion(const std::string& major, const std::string& minor) {
  auto ma = ParseDecimal(major);
  auto mi = ParseDecimal(minor);
  // One unreadable part discards both, so "1" and "17+" give {0, 0} rather than {1, 0}.
  if (!ma || !mi) return {0, 0};
  return {*ma, *mi};
}

std::pair<int, int> ShadowServiceManager::parseKubernetesServerVersion() const {
  auto version = kubeClient_->ServerVersion();
  // A failed query is not an error for the caller: {0, 0} fails the version check in
  // CreateOrUpdate, and the shadow is created without topology keys.
  if (!version) return {0, 0};
  return ParseServerVersion(version->Major, version->Minor);
}

// Returns the written shadow, or a null pointer with success when the service has no port to
// serve, so callers must check the pointer as well as the result.
Result<kube::ObjectPtr> ShadowServiceManager::CreateOrUpdate(const k8s::Service& svc) {
  const auto& ns = svc.Metadata.Namespace;
  const auto& name = svc.Metadata.Name;
  const auto shadow_name = ShadowServiceName(namespace_, ns, name);
  std::shared_ptr<const k8s::Service> existing;
  if (auto got = serviceLister_.Namespace(namespace_).Get(shadow_name); got) {
    existing = *got;
  } else if (!kube::IsNotFound(got.error())) {
    return Failure(Wrapf(got.error(), "unable to get shadow service {:?}: {}", shadow_name, got.error().What()));
  }
  // Released before new ports are taken, so a released port can be reused at once.
  if (existing) removeUnusedPortMappings(*existing, svc);

  auto ports = getShadowServicePorts(svc);
  if (!ports) {
    return Failure(Wrapf(ports.error(), "unable to get shadow service ports for service {}/{}: {}", ns, name,
                         ports.error().What()));
  }
  auto client = kubeClient_->Services(namespace_);
  if (ports->empty()) {
    // The API server refuses a service without ports, and a shadow without ports serves
    // nothing: none is written, and one left from earlier ports goes.
    logger_.Warnf("Service {}/{} has no port the mesh can serve, shadow service {:?} is not written", ns, name,
                  shadow_name);
    if (existing) {
      for (const auto& p : existing->Spec.Ports) removeServicePortMapping(ns, name, p);
      // A shadow that is already gone is the wanted outcome, so "not found" passes as success.
      if (auto st = client.Delete(shadow_name); !st && !kube::IsNotFound(st.error())) return Failure(st.error());
    }
    return kube::ObjectPtr{};
  }

  if (existing) {
    // Needs the new ports, as it also releases mappings whose target changed. If a service on port
    // 5432 turns from TCP to HTTP, its target goes from 10000 to 5000 and the TCP mapping is
    // freed.
    cleanupPortMappings(ns, name, *existing, *ports);
    // Only the ports change: labels, selector and topology keys stay as they were written.
    json::value updated = existing->Raw.Get().is_object() ? existing->Raw.Get() : k8s::ToJSON(*existing);
    auto& spec = updated.as_object()["spec"];
    if (!spec.is_object()) spec = json::object{};
    spec.as_object()["ports"] = PortsJSON(*ports);
    return client.Update(updated);
  }

  k8s::Service shadow;
  shadow.Metadata.Name = shadow_name;
  shadow.Metadata.Namespace = namespace_;
  shadow.Metadata.Labels = {{"app", "lunet"}, {"type", "shadow"}};
  shadow.Spec.Selector = {{"component", "lunet-mesh"}};
  shadow.Spec.Ports = std::move(*ports);
  // Version 1.17 passes; 1.16 and the unknown version {0, 0} do not. The keys are tried in order:
  // same node, same zone, same region, then "*" for any endpoint.
  if (auto [major, minor] = parseKubernetesServerVersion(); major == 1 && minor >= 17) {
    shadow.Spec.TopologyKeys = {"kubernetes.io/hostname", "topology.kubernetes.io/zone",
                                "topology.kubernetes.io/region", "*"};
  }
  return client.Create(k8s::ToJSON(shadow));
}

// Fails only when the traffic type cannot be read. A port with the wrong protocol or without a
// free mesh port is logged and left out, so the result may be shorter than the service's list, or
// empty.
Result<std::vector<k8s::ServicePort>> ShadowServiceManager::getShadowServicePorts(const k8s::Service& svc) {
  const auto& ns = svc.Metadata.Namespace;
  const auto& name = svc.Metadata.Name;
  auto traffic_type = annotations::GetTrafficType(defaultTrafficType_, svc.Metadata.Annotations);
  if (!traffic_type) {
    return Failure(Wrapf(traffic_type.error(), "unable to get service traffic-type: {}", traffic_type.error().What()));
  }
  std::vector<k8s::ServicePort> out;
  // The index counts skipped ports too: on an HTTP service with a UDP port first and a TCP port
  // second, the TCP port has index 1 and gets minHTTPPort_ + 1.
  for (std::size_t i = 0; i < svc.Spec.Ports.size(); ++i) {
    const auto& p = svc.Spec.Ports[i];
    // HTTP runs over TCP, so both of those traffic types take "TCP" ports; only the UDP type takes
    // "UDP" ports.
    const bool accepted =
        (*traffic_type == annotations::TrafficTypeUDP && p.Protocol == "UDP") ||
        ((*traffic_type == annotations::TrafficTypeTCP || *traffic_type == annotations::TrafficTypeHTTP) &&
         p.Protocol == "TCP");
    if (!accepted) {
      logger_.Warnf("Unsupported port type {:?} on {:?} service {}/{}, skipping port {:?}", p.Protocol, *traffic_type,
                    ns, name, p.Name);
      continue;
    }
    auto target = getTargetPort(*traffic_type, static_cast<int>(i), name, ns, p.Port);
    if (!target) {
      logger_.Errorf("Unable to find available {} port: {}, skipping port {} on service {}/{}", p.Name,
                     target.error().What(), p.Name, ns, name);
      continue;
    }
    out.push_back(
        k8s::ServicePort{.Name = p.Name, .Protocol = p.Protocol, .Port = p.Port, .TargetPort = {false, *target, ""}});
  }
  return out;
}

Result<int32_t> ShadowServiceManager::getTargetPort(const std::string& traffic_type, int i, const std::string& name,
                                                    const std::string& ns, int32_t port) {
  if (traffic_type == annotations::TrafficTypeTCP) {
    auto p = getMappedPort(*tcpStateTable_, name, ns, port);
    if (!p) return Failure(Wrapf(p.error(), "unable to map TCP service port: {}", p.error().What()));
    return p;
  }
  if (traffic_type == annotations::TrafficTypeUDP) {
    auto p = getMappedPort(*udpStateTable_, name, ns, port);
    if (!p) return Failure(Wrapf(p.error(), "unable to map UDP service port: {}", p.error().What()));
    return p;
  }
  // Services share the HTTP ports, so nothing is reserved. With 5000-5009, index 9 gives 5009 and
  // index 10 fails. The sum is made in 64 bits so that it cannot overflow before the comparison.
  if (static_cast<int64_t>(minHTTPPort_) + i <= maxHTTPPort_) return minHTTPPort_ + i;
  return Failf("unable to find an available HTTP port");
}

Result<int32_t> ShadowServiceManager::getMappedPort(PortMapper& table, const std::string& name, const std::string& ns,
                                                    int32_t port) {
  // Looking first keeps a service port on the same mesh port from one sync to the next.
  if (auto [mesh_port, found] = table.Find(ns, name, port); found) return mesh_port;
  logger_.Debugf("No match found for {}/{} {} - Add a new port", ns, name, port);
  auto mesh_port = table.Add(ns, name, port);
  if (!mesh_port) {
    return Failure(
        Wrapf(mesh_port.error(), "unable to add service port to the state table: {}", mesh_port.error().What()));
  }
  logger_.Debugf("Service {}/{} {} has been assigned port {}", ns, name, port, *mesh_port);
  return mesh_port;
}

void ShadowServiceManager::removeUnusedPortMappings(const k8s::Service& shadow, const k8s::Service& svc) {
  for (const auto& p : shadow.Spec.Ports) {
    // Compares with the service's own ports, by number and protocol only: a shadow's target is a
    // mesh port and would not match the service's target.
    if (!containsPort(svc.Spec.Ports, p)) removeServicePortMapping(svc.Metadata.Namespace, svc.Metadata.Name, p);
  }
}

void ShadowServiceManager::cleanupPortMappings(const std::string& ns, const std::string& name,
                                               const k8s::Service& old_shadow,
                                               const std::vector<k8s::ServicePort>& new_ports) {
  for (const auto& p : old_shadow.Spec.Ports) {
    if (needsCleanup(new_ports, p)) removeServicePortMapping(ns, name, p);
  }
}

void ShadowServiceManager::removeServicePortMapping(const std::string& ns, const std::string& name,
                                                    const k8s::ServicePort& shadow_port) {
  // A named target counts as 0 and so falls under the HTTP limit below.
  const int32_t target = shadow_port.TargetPort.IsString ? 0 : shadow_port.TargetPort.IntVal;
  if (target <= maxHTTPPort_) return;  // HTTP ports have no mapping
  if (shadow_port.Protocol == "TCP") {
    // A missing mapping is only logged, so that the caller's loop goes on to the remaining ports.
    if (!tcpStateTable_->Remove(ns, name, shadow_port.Port)) {
      logger_.Warnf("Unable to remove TCP port mapping for {}/{} on port {}", ns, name, shadow_port.Port);
    }
  } else if (shadow_port.Protocol == "UDP") {
    if (!udpStateTable_->Remove(ns, name, shadow_port.Port)) {
      logger_.Warnf("Unable to remove UDP port mapping for {}/{} on port {}", ns, name, shadow_port.Port);
    }
  }
}

// Takes only names, as the service itself may no longer exist; the ports to release are read from
// the shadow.
Status ShadowServiceManager::Delete(const std::string& ns, const std::string& name) {
  const auto shadow_name = ShadowServiceName(namespace_, ns, name);
  auto got = serviceLister_.Namespace(namespace_).Get(shadow_name);
  if (!got) {
    // No shadow means nothing to do, which makes repeated deletes of one service succeed.
    if (kube::IsNotFound(got.error())) return Ok();
    return Failure(got.error());
  }
  // Must come before the shadow is deleted from the cluster, in line with CreateOrUpdate, which
  // also releases mappings first.
  for (const auto& p : (*got)->Spec.Ports) removeServicePortMapping(ns, name, p);
  return kubeClient_->Services(namespace_).Delete(shadow_name);
}

}  // namespace mesh::controller
