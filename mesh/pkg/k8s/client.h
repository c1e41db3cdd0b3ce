// The mesh's clients of the cluster: the core API (services, endpoints, pods, the server
// version) and the three Service Mesh Interface groups (access, specs, split), all over one
// connection that is found in the pod (in-cluster), or from a master URL or kubeconfig file.
//
//   auto client = mesh::k8s::NewClient(logger, "", "");
//   auto services = (*client)->KubernetesClient()->Services("shop").List();
//
// The clients are safe for concurrent use; they live as long as the mesh service task that made
// them.
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/clientset.h"
#include "engine/pkg/provider/kubernetes/k8s/config.h"
#include "mesh/pkg/k8s/objects.h"

namespace mesh::k8s {

// The core API: the mesh's reads and the shadow-service writes.
class KubernetesClientset {
 public:
  explicit KubernetesClientset(std::shared_ptr<kube::RESTClient> rest) : core_(rest), rest_(std::move(rest)) {}
  kube::ResourceClient Services(const std::string& ns) const;
  kube::ResourceClient Endpoints(const std::string& ns) const;
  kube::ResourceClient Pods(const std::string& ns) const;

  struct Version {
    std::string Major{};
    std::string Minor{};
    std::string GitVersion{};
  };
  // The server's "/version" answer.
  platform::core::Result<Version> ServerVersion(const platform::core::Context& ctx = {}) const;
  const std::shared_ptr<kube::RESTClient>& REST() const { return rest_; }

 private:
  kube::Clientset core_;
  std::shared_ptr<kube::RESTClient> rest_;
};

// access.smi-spec.io/v1alpha1.
class AccessClientset {
 public:
  explicit AccessClientset(std::shared_ptr<kube::RESTClient> rest) : rest_(std::move(rest)) {}
  kube::ResourceClient TrafficTargets(const std::string& ns) const;

 private:
  std::shared_ptr<kube::RESTClient> rest_;
};

// specs.smi-spec.io/v1alpha1.
class SpecsClientset {
 public:
  explicit SpecsClientset(std::shared_ptr<kube::RESTClient> rest) : rest_(std::move(rest)) {}
  kube::ResourceClient HTTPRouteGroups(const std::string& ns) const;
  kube::ResourceClient TCPRoutes(const std::string& ns) const;

 private:
  std::shared_ptr<kube::RESTClient> rest_;
};

// split.smi-spec.io/v1alpha2.
class SplitClientset {
 public:
  explicit SplitClientset(std::shared_ptr<kube::RESTClient> rest) : rest_(std::move(rest)) {}
  kube::ResourceClient TrafficSplits(const std::string& ns) const;

 private:
  std::shared_ptr<kube::RESTClient> rest_;
};

// What the mesh reaches the cluster through.
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<AccessClientset> AccessClient() const = 0;
  virtual std::shared_ptr<KubernetesClientset> KubernetesClient() const = 0;
  virtual std::shared_ptr<SpecsClientset> SpecsClient() const = 0;
  virtual std::shared_ptr<SplitClientset> SplitClient() const = 0;
};

class ClientWrapper final : public Client {
 public:
  ClientWrapper(std::shared_ptr<KubernetesClientset> kube, std::shared_ptr<AccessClientset> access,
                std::shared_ptr<SpecsClientset> specs, std::shared_ptr<SplitClientset> split)
      : kubeClient_(std::move(kube)),
        accessClient_(std::move(access)),
        specsClient_(std::move(specs)),
        splitClient_(std::move(split)) {}
  std::shared_ptr<AccessClientset> AccessClient() const override { return accessClient_; }
  std::shared_ptr<KubernetesClientset> KubernetesClient() const override { return kubeClient_; }
  std::shared_ptr<SpecsClientset> SpecsClient() const override { return specsClient_; }
  std::shared_ptr<SplitClientset> SplitClient() const override { return splitClient_; }

 private:
  std::shared_ptr<KubernetesClientset> kubeClient_;
  std::shared_ptr<AccessClientset> accessClient_;
  std::shared_ptr<SpecsClientset> specsClient_;
  std::shared_ptr<SplitClientset> splitClient_;
};

// The connection: in cluster when KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are both
// set (the service account's token and authority read from `account_dir`), else from the master
// URL and the kubeconfig file, else "could not create client: missing masterURL or kubeConfig".
platform::core::Result<kube::RESTConfig> buildConfig(const engine::log::Logger& logger, const std::string& master_url,
                                                     const std::string& kubeconfig,
                                                     std::string_view account_dir = kube::kServiceAccountDir);

// The four clients over one connection of buildConfig.
platform::core::Result<std::shared_ptr<Client>> NewClient(const engine::log::Logger& logger,
                                                          const std::string& master_url, const std::string& kubeconfig,
                                                          std::string_view account_dir = kube::kServiceAccountDir);

}  // namespace mesh::k8s
