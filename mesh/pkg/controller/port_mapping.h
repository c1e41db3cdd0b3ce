// PortMapping: which mesh proxy port serves which TCP (or UDP) port of which service. Each
// service port of a TCP or UDP service gets an entry point of its own, the lowest free port of
// the table's range; the shadow services in the mesh namespace are the durable record, and
// LoadState reads the table back from them.
//
//   PortMapping tcp("lunet", services, 10000, 10024);
//   tcp.LoadState();
//   auto mesh_port = tcp.Add("shop", "db", 5432);   // 10000 on an empty table
//
// Changed only by the mesh controller's worker; the lock still guards every access, as the
// configuration builder reads it through Find.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "mesh/pkg/k8s/objects.h"
#include "mesh/pkg/provider/provider.h"

namespace mesh::controller {

namespace kube = engine::provider::kubernetes::k8s;

// What the shadow-service manager needs of a port table.
class PortMapper : public provider::PortFinder {
 public:
  virtual platform::core::Result<int32_t> Add(const std::string& ns, const std::string& name, int32_t port) = 0;
  virtual platform::core::Result<int32_t> Remove(const std::string& ns, const std::string& name, int32_t port) = 0;
};

struct servicePort {
  std::string Namespace{};
  std::string Name{};
  int32_t Port = 0;
  bool operator==(const servicePort&) const = default;
};

// The name of the shadow service of `name` in `ns`: "<mesh namespace>-<name>-6c756e6574-<ns>".
std::string ShadowServiceName(const std::string& mesh_namespace, const std::string& ns, const std::string& name);

class PortMapping final : public PortMapper {
 public:
  PortMapping(std::string mesh_namespace, kube::Lister<k8s::Service> services, int32_t min_port, int32_t max_port)
      : namespace_(std::move(mesh_namespace)),
        serviceLister_(std::move(services)),
        minPort_(min_port),
        maxPort_(max_port) {}

  // Fills the table from the shadow services that exist.
  platform::core::Status LoadState();

  std::pair<int32_t, bool> Find(const std::string& ns, const std::string& name, int32_t port) const override;
  platform::core::Result<int32_t> Add(const std::string& ns, const std::string& name, int32_t port) override;
  platform::core::Result<int32_t> Remove(const std::string& ns, const std::string& name, int32_t port) override;

  // The shadowed service's namespace and name from a shadow service name.
  platform::core::Result<std::pair<std::string, std::string>> parseServiceNamespaceAndName(
      const std::string& shadow) const;

  std::map<int32_t, servicePort> Table() const;
  engine::log::Logger logger = engine::log::Logger::New();

 private:
  std::string namespace_;
  kube::Lister<k8s::Service> serviceLister_;
  int32_t minPort_, maxPort_;
  mutable std::shared_mutex mu_;
  std::map<int32_t, servicePort> table_;
};

}  // namespace mesh::controller
