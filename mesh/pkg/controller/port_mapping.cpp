/*
 * Keeps a table from mesh port to service port, filled at start from existing shadow services and
 * then changed by Add and Remove. Mesh ports are the keys, so finding a free one is a lookup,
 * while finding a service's port is a scan. Readers share the lock; changes take it alone.
 */
#include "mesh/pkg/controller/port_mapping.h"

#include <re2/re2.h>

#include <mutex>

#include "engine/pkg/provider/kubernetes/k8s/selector.h"

namespace mesh::controller {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

std::string ShadowServiceName(const std::string& mesh_namespace, const std::string& ns, const std::string& name) {
  return fmt::format("{}-{}-6c756e6574-{}", mesh_namespace, name, ns);
}

Status PortMapping::LoadState() {
  auto selector = kube::ParseSelector("app=lunet,type=shadow");
  if (!selector) return Failure(selector.error());
  auto shadows = serviceLister_.Namespace(namespace_).List(*selector);
  if (!shadows) {
    return Failure(
        platform::core::Wrapf(shadows.error(), "unable to list shadow services: {}", shadows.error().What()));
  }
  std::unique_lock lock(mu_);
  for (const auto& shadow : *shadows) {
    auto parsed = parseServiceNamespaceAndName(shadow->Metadata.Name);
    if (!parsed) {
      logger.Errorf("Unable to parse shadow service shadowSvcName {:?}: {}", shadow->Metadata.Name,
                    parsed.error().What());
      continue;
    }
    for (const auto& p : shadow->Spec.Ports) {
      const int32_t target = p.TargetPort.IsString ? 0 : p.TargetPort.IntVal;
      // Keeps out targets of other kinds: with a range of 10000-10024, an HTTP target 5000 or a
      // UDP target 15000 is passed over. A named target counts as 0.
      if (target < minPort_ || target > maxPort_) continue;
      table_[target] = servicePort{parsed->first, parsed->second, p.Port};
    }
  }
  return Ok();
}

Result<std::pair<std::string, std::string>> PortMapping::parseServiceNamespaceAndName(const std::string& shadow) const {
  // The mesh namespace is quoted: it is text, not a pattern.
  RE2 pattern(fmt::format("{}-(.*)-6c756e6574-(.*)", RE2::QuoteMeta(namespace_)));
  if (!pattern.ok()) return Failf("{}", pattern.error());
  std::string name, ns;
  if (!RE2::PartialMatch(shadow, pattern, &name, &ns)) {
    return Failf("unable to parse service namespace and shadowSvcName");
  }
  // The name comes first in the text but second in the pair: "lunet-web-6c756e6574-shop" gives
  // {"shop", "web"}.
  return std::pair{ns, name};
}

std::pair<int32_t, bool> PortMapping::Find(const std::string& ns, const std::string& name, int32_t port) const {
  std::shared_lock lock(mu_);
  for (const auto& [mesh_port, entry] : table_) {
    if (entry.Namespace == ns && entry.Name == name && entry.Port == port) return {mesh_port, true};
  }
  return {0, false};
}

// Does not look for an existing entry, so callers must try Find first or the service port gets a
// second mesh port.
Result<int32_t> PortMapping::Add(const std::string& ns, const std::string& name, int32_t port) {
  std::unique_lock lock(mu_);
  // The 64-bit counter lets the loop end even when maxPort_ is the largest int32_t. A reversed
  // range fails at once.
  for (int64_t p = minPort_; p <= maxPort_; ++p) {
    const auto mesh_port = static_cast<int32_t>(p);
    if (table_.contains(mesh_port)) continue;
    table_[mesh_port] = servicePort{ns, name, port};
    return mesh_port;
  }
  return Failf("unable to find an available port");
}

Result<int32_t> PortMapping::Remove(const std::string& ns, const std::string& name, int32_t port) {
  // Find locks mu_ itself, so it must run before the exclusive lock is taken; the mutex is not
  // recursive.
  auto [mesh_port, found] = Find(ns, name, port);
  if (!found) return Failf("unable to find port mapping for service {}/{} on port {}", ns, name, port);
  std::unique_lock lock(mu_);
  table_.erase(mesh_port);
  return mesh_port;
}

std::map<int32_t, servicePort> PortMapping::Table() const {
  std::shared_lock lock(mu_);
  return table_;
}

}  // namespace mesh::controller
