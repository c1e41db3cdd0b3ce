// RESTConfig: how to reach a Kubernetes API server (address, bearer token, TLS trust, request
// limits), from the in-cluster service account, a kubeconfig file or explicit settings.
//
//   auto cfg = k8s::InClusterConfig();          // KUBERNETES_SERVICE_HOST/PORT + token + CA
//   auto cfg = k8s::LoadKubeconfig("/root/.kube/config");
//   k8s::RESTConfig cfg{.Host = "https://10.0.0.1:6443", .BearerToken = token};
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/core/result.h"

namespace platform::ratelimit {
class TokenBucket;
}

namespace engine::provider::kubernetes::k8s {

struct TLSClientConfig {
  // PEM certificates the connection trusts; empty: the system's roots.
  std::string CAData{};
  // A client certificate and its key, PEM; both or neither.
  std::string CertData{};
  std::string KeyData{};
  bool Insecure = false;
  // The name the server's certificate must hold; empty: the host dialled.
  std::string ServerName{};
};

struct RESTConfig {
  // "https://host:port", optionally with a path prefix of its own.
  std::string Host{};
  std::string BearerToken{};
  TLSClientConfig TLS{};
  // Requests per second and burst of the token bucket shared by the clients built from this
  // configuration; a rate of 0 takes 5 per second and a burst of 0 takes 10.
  double QPS = 0;
  int Burst = 0;
  // Brought by the caller: kept whatever QPS and Burst say.
  std::shared_ptr<platform::ratelimit::TokenBucket> RateLimiter{};
  std::string UserAgent{};
  // Bounds every request but watches; zero: no bound.
  std::chrono::nanoseconds Timeout{0};
};

inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// The in-cluster configuration: the API server at KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the service account's "token" as bearer token and its "ca.crt" as
// the only trusted authority. `account_dir` is where the service account's files are mounted.
platform::core::Result<RESTConfig> InClusterConfig(std::string_view account_dir = kServiceAccountDir);

// The configuration of the current context of a kubeconfig file: its cluster's server and
// authority (file or data, or insecure-skip-tls-verify) and its user's token (or token file)
// and client certificate.
platform::core::Result<RESTConfig> LoadKubeconfig(const std::string& path);

// "ombrix/<version> (linux/<arch>) kubernetes-client".
std::string DefaultUserAgent();

}  // namespace engine::provider::kubernetes::k8s

namespace engine::provider::kubernetes::k8s {

// The connection of a Kubernetes provider, first match wins: in cluster when both
// KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are set (`endpoint`, when set, replaces
// the host), else the KUBECONFIG file, else `endpoint` with `token` and the authority read from
// `ca_file`. Logs which one it takes at info level.
platform::core::Result<RESTConfig> ProviderConnection(const std::string& endpoint, const std::string& token,
                                                      const std::string& ca_file);

}  // namespace engine::provider::kubernetes::k8s
