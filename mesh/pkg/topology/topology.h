// The mesh topology: every watched Kubernetes service, the pods behind services and traffic
// target sources, every Service Mesh Interface traffic target applied to each destination
// service, and every traffic split, keyed by name@namespace. Built whole by the Builder, read
// by the mesh configuration builder and carried as JSON to the ingress proxies.
//
//   Topology t;
//   t.Services[Key{"web", "shop"}] = Service{.Name = "web", .Namespace = "shop"};
//   std::string wire = MarshalJSON(t);   // {"services":{"web@shop":{...}},...}
//
// A topology is written by the one task that builds and configures it, then shared read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/pkg/k8s/objects.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace mesh::topology {

// One namespaced cluster object (or, with the account's name, a service account).
struct Key {
  std::string Name{};
  std::string Namespace{};

  // "name@namespace".
  std::string String() const { return Name + "@" + Namespace; }
  std::string MarshalText() const { return String(); }
  // Exactly one "@": "unable to unmarshal Key: <text>" otherwise.
  platform::core::Status UnmarshalText(std::string_view text);
  // A JSON string's bytes, quotes included; fewer than two bytes leave the key as it is.
  platform::core::Status UnmarshalJSON(std::string_view bytes);
  auto operator<=>(const Key&) const = default;
};

// One traffic target applied to one destination service: "web@shop:allow-front@shop".
struct ServiceTrafficTargetKey {
  Key Service{};
  Key TrafficTarget{};

  std::string String() const { return Service.String() + ":" + TrafficTarget.String(); }
  std::string MarshalText() const { return String(); }
  platform::core::Status UnmarshalText(std::string_view text);
  platform::core::Status UnmarshalJSON(std::string_view bytes);
  auto operator<=>(const ServiceTrafficTargetKey&) const = default;
};

struct Service {
  std::string Name{};
  std::string Namespace{};
  std::map<std::string, std::string> Selector{};
  std::map<std::string, std::string> Annotations{};
  std::vector<k8s::ServicePort> Ports{};
  std::string ClusterIP{};
  std::vector<Key> Pods{};
  std::vector<ServiceTrafficTargetKey> TrafficTargets{};
  std::vector<Key> TrafficSplits{};  // the split whose root this service is (at most one)
  std::vector<Key> BackendOf{};      // splits that have this service as a backend
  std::vector<std::string> Errors{};

  void AddError(const platform::core::Error& err) { Errors.push_back(err.What()); }
  bool operator==(const Service&) const = default;
};

struct Pod {
  std::string Name{};
  std::string Namespace{};
  std::string ServiceAccount{};
  std::vector<k8s::OwnerReference> OwnerReferences{};
  std::vector<k8s::ContainerPort> ContainerPorts{};
  std::string IP{};
  std::vector<ServiceTrafficTargetKey> SourceOf{};
  std::vector<ServiceTrafficTargetKey> DestinationOf{};
  bool operator==(const Pod&) const = default;
};

struct ServiceTrafficTargetSource {
  std::string ServiceAccount{};
  std::string Namespace{};
  std::vector<Key> Pods{};
  bool operator==(const ServiceTrafficTargetSource&) const = default;
};

struct ServiceTrafficTargetDestination {
  std::string ServiceAccount{};
  std::string Namespace{};
  std::vector<k8s::ServicePort> Ports{};
  std::vector<Key> Pods{};
  bool operator==(const ServiceTrafficTargetDestination&) const = default;
};

// Exactly one of HTTPRouteGroup and TCPRoute is set.
struct TrafficSpec {
  std::optional<k8s::HTTPRouteGroup> HTTPRouteGroup{};
  std::optional<k8s::TCPRoute> TCPRoute{};
  std::vector<k8s::HTTPMatch> HTTPMatches{};
};

struct ServiceTrafficTarget {
  Key Service{};
  std::string Name{};
  std::string Namespace{};
  std::vector<ServiceTrafficTargetSource> Sources{};
  ServiceTrafficTargetDestination Destination{};
  std::vector<TrafficSpec> Specs{};
  std::vector<std::string> Errors{};

  void AddError(const platform::core::Error& err) { Errors.push_back(err.What()); }
};

struct TrafficSplitBackend {
  int64_t Weight = 0;
  Key Service{};
  bool operator==(const TrafficSplitBackend&) const = default;
};

struct TrafficSplit {
  std::string Name{};
  std::string Namespace{};
  Key Service{};  // the root service
  std::vector<TrafficSplitBackend> Backends{};
  std::vector<Key> Incoming{};  // pods allowed to send traffic through the split
  std::vector<std::string> Errors{};

  void AddError(const platform::core::Error& err) { Errors.push_back(err.What()); }
  bool operator==(const TrafficSplit&) const = default;
};

struct Topology {
  std::map<Key, Service> Services{};
  std::map<Key, Pod> Pods{};
  std::map<ServiceTrafficTargetKey, ServiceTrafficTarget> ServiceTrafficTargets{};
  std::map<Key, TrafficSplit> TrafficSplits{};
};

// The topology's JSON form: four objects whose members are the keys' texts in byte order.
json::value ToJSON(const Topology& t);
std::string MarshalJSON(const Topology& t);
platform::core::Result<Topology> TopologyFromJSON(const json::value& v);
platform::core::Result<Topology> UnmarshalJSON(std::string_view text);

// The port of a pod that a service port reaches: a numeric target port as it is; a named one
// the first container port of that name and the service port's protocol; else not resolved.
std::pair<int32_t, bool> ResolveServicePort(const k8s::ServicePort& port,
                                            const std::vector<k8s::ContainerPort>& container_ports);

}  // namespace mesh::topology

template <>
struct fmt::formatter<mesh::topology::Key> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const mesh::topology::Key& k, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(k.String(), ctx);
  }
};
template <>
struct fmt::formatter<mesh::topology::ServiceTrafficTargetKey> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const mesh::topology::ServiceTrafficTargetKey& k, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(k.String(), ctx);
  }
};
