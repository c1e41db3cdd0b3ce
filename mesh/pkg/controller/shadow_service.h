// ShadowServiceManager: keeps, for every meshed service, its shadow service in the mesh
// namespace: the same ports, selecting the mesh proxy pods ("component" = "lunet-mesh"), each
// port targeting the mesh entry point that serves it (HTTP ports by their position from
// minHTTPPort, TCP and UDP ports through the port tables).
//
//   ShadowServiceManager m(logger, services, "lunet", tcp, udp, "http", 5000, 5009, kube);
//   m.CreateOrUpdate(*svc);       // writes "lunet-web-6c756e6574-shop"
//   m.Delete("shop", "web");
//
// Used only from the mesh controller's one worker.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "mesh/pkg/controller/port_mapping.h"
#include "mesh/pkg/k8s/client.h"

namespace mesh::controller {

// Major and minor of the API server's version texts (an optional sign, then digits); (0, 0)
// when either does not parse.
std::pair<int, int> ParseServerVersion(const std::string& major, const std::string& minor);

class ShadowServiceManager {
 public:
  ShadowServiceManager(engine::log::Logger logger, kube::Lister<k8s::Service> services, std::string mesh_namespace,
                       std::shared_ptr<PortMapper> tcp, std::shared_ptr<PortMapper> udp,
                       std::string default_traffic_type, int32_t min_http_port, int32_t max_http_port,
                       std::shared_ptr<k8s::KubernetesClientset> kube_client)
      : logger_(std::move(logger)),
        serviceLister_(std::move(services)),
        namespace_(std::move(mesh_namespace)),
        tcpStateTable_(std::move(tcp)),
        udpStateTable_(std::move(udp)),
        defaultTrafficType_(std::move(default_traffic_type)),
        minHTTPPort_(min_http_port),
        maxHTTPPort_(max_http_port),
        kubeClient_(std::move(kube_client)) {}

  // The shadow service as written; null when the service has no port the mesh can serve (no
  // shadow service is then written, and an existing one is deleted).
  platform::core::Result<kube::ObjectPtr> CreateOrUpdate(const k8s::Service& svc);
  platform::core::Status Delete(const std::string& ns, const std::string& name);

  platform::core::Result<std::vector<k8s::ServicePort>> getShadowServicePorts(const k8s::Service& svc);

 private:
  platform::core::Result<int32_t> getTargetPort(const std::string& traffic_type, int i, const std::string& name,
                                                const std::string& ns, int32_t port);
  platform::core::Result<int32_t> getMappedPort(PortMapper& table, const std::string& name, const std::string& ns,
                                                int32_t port);
  void removeUnusedPortMappings(const k8s::Service& shadow, const k8s::Service& svc);
  void cleanupPortMappings(const std::string& ns, const std::string& name, const k8s::Service& old_shadow,
                           const std::vector<k8s::ServicePort>& new_ports);
  void removeServicePortMapping(const std::string& ns, const std::string& name, const k8s::ServicePort& shadow_port);
  std::pair<int, int> parseKubernetesServerVersion() const;

  engine::log::Logger logger_;
  kube::Lister<k8s::Service> serviceLister_;
  std::string namespace_;
  std::shared_ptr<PortMapper> tcpStateTable_;
  std::shared_ptr<PortMapper> udpStateTable_;
  std::string defaultTrafficType_;
  int32_t minHTTPPort_, maxHTTPPort_;
  std::shared_ptr<k8s::KubernetesClientset> kubeClient_;
};

}  // namespace mesh::controller
