// The command-line client's cluster file: the cluster's name, the client's PEM credentials and
// how to reach the controllers (Kubernetes, Docker Swarm or hosts on premise), as YAML.
//
//   auto cfg = omctl::ReadClusterConfig(path);       // parses; Validate() tests it
//   if (cfg && cfg->Validate()) addrs = cfg->APIAddrs();
//   cfg->Store("/home/u/.config/omctl/prod.yaml");   // mode 0600: it holds a private key
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace ombrix::omctl {

struct TLSConfig {
  std::string Cert = {};
  std::string Key = {};
  std::string CA = {};
  platform::core::Status Validate() const;
  bool operator==(const TLSConfig&) const = default;
};

struct KubernetesConfig {
  std::string KubeConfig = {};
  std::string Namespace = {};
  std::uint16_t ForwardedPort = 0;
  platform::core::Status Validate() const;
  bool operator==(const KubernetesConfig&) const = default;
};

struct SwarmConfig {
  std::vector<std::string> Hosts = {};
  std::uint16_t Port = 0;
  platform::core::Status Validate() const;
  bool operator==(const SwarmConfig&) const = default;
};

struct OnPremiseConfig {
  std::vector<std::string> Hosts = {};
  std::uint16_t Port = 0;
  platform::core::Status Validate() const;
  bool operator==(const OnPremiseConfig&) const = default;
};

struct ClusterConfig {
  std::string ClusterName = {};
  std::optional<TLSConfig> TLS = {};
  std::optional<KubernetesConfig> Kubernetes = {};
  std::optional<SwarmConfig> Swarm = {};
  std::optional<OnPremiseConfig> OnPremise = {};

  bool IsKubernetes() const { return Kubernetes.has_value(); }
  // "host:port" of the control API for Swarm (preferred) or on-premise clusters.
  std::vector<std::string> APIAddrs() const;
  platform::core::Status Validate() const;
  // Writes the YAML form, creating missing directories; the file is mode 0600.
  platform::core::Status Store(const std::string& path) const;
  // The YAML form: block style, keys in member order, PEM texts as literal blocks.
  std::string YAML() const;

  bool operator==(const ClusterConfig&) const = default;
};

platform::core::Result<ClusterConfig> ParseClusterConfig(std::string_view yaml);
platform::core::Result<ClusterConfig> ReadClusterConfig(const std::string& path);

// A port number from a wider integer; out of range is an error rather than narrowed.
platform::core::Result<std::uint16_t> PortFrom(long long value);

}  // namespace ombrix::omctl
