// The Kubernetes objects the mesh reads, as records of our own with their published JSON forms:
// core Services (selector, cluster IP, ports with target ports), Endpoints (ready addresses with
// their target references) and Pods (service account, owners, container ports, IP), and the
// Service Mesh Interface kinds TrafficTarget (access.smi-spec.io/v1alpha1), HTTPRouteGroup and
// TCPRoute (specs.smi-spec.io/v1alpha1) and TrafficSplit (split.smi-spec.io/v1alpha2).
//
//   auto svc = kube::DecodeObject<mesh::k8s::Service>(json::parse(text));
//   svc->Spec.Ports[0].TargetPort.IntVal;
//
// Objects handed out by informers and listers are shared and immutable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/provider/kubernetes/k8s/objects.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace mesh::k8s {

namespace kube = engine::provider::kubernetes::k8s;
using kube::IntOrString;
using kube::ObjectMeta;
using kube::RawJSON;
using kube::TypeMeta;

// The resources the mesh lists and watches.
inline const kube::GroupVersionResource kServices{"", "v1", "services"};
inline const kube::GroupVersionResource kEndpoints{"", "v1", "endpoints"};
inline const kube::GroupVersionResource kPods{"", "v1", "pods"};
inline const kube::GroupVersionResource kTrafficTargets{"access.smi-spec.io", "v1alpha1", "traffictargets"};
inline const kube::GroupVersionResource kHTTPRouteGroups{"specs.smi-spec.io", "v1alpha1", "httproutegroups"};
inline const kube::GroupVersionResource kTCPRoutes{"specs.smi-spec.io", "v1alpha1", "tcproutes"};
inline const kube::GroupVersionResource kTrafficSplits{"split.smi-spec.io", "v1alpha2", "trafficsplits"};

struct ServicePort {
  std::string Name{};
  std::string Protocol{};
  int32_t Port = 0;
  IntOrString TargetPort{};
  int32_t NodePort = 0;
  bool operator==(const ServicePort& o) const {
    return Name == o.Name && Protocol == o.Protocol && Port == o.Port && NodePort == o.NodePort &&
           TargetPort.IsString == o.TargetPort.IsString && TargetPort.IntVal == o.TargetPort.IntVal &&
           TargetPort.StrVal == o.TargetPort.StrVal;
  }
};

struct ServiceSpec {
  std::string Type{};
  std::vector<ServicePort> Ports{};
  std::map<std::string, std::string> Selector{};
  bool HasSelector = false;  // "selector" was present (a null selector writes as null)
  std::string ClusterIP{};
  std::vector<std::string> TopologyKeys{};
};

struct Service {
  static constexpr std::string_view kKind = "Service";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  ServiceSpec Spec{};
  RawJSON Raw{};
};

struct ObjectReference {
  std::string Kind{};
  std::string Name{};
  std::string Namespace{};
};

struct EndpointAddress {
  std::string IP{};
  std::optional<ObjectReference> TargetRef{};
};

struct EndpointSubset {
  std::vector<EndpointAddress> Addresses{};
  std::vector<EndpointAddress> NotReadyAddresses{};
};

struct Endpoints {
  static constexpr std::string_view kKind = "Endpoints";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::vector<EndpointSubset> Subsets{};
  RawJSON Raw{};
};

struct OwnerReference {
  std::string APIVersion{};
  std::string Kind{};
  std::string Name{};
  std::string UID{};
  std::optional<bool> Controller{};
  std::optional<bool> BlockOwnerDeletion{};
  bool operator==(const OwnerReference&) const = default;
};

struct ContainerPort {
  std::string Name{};
  int32_t HostPort = 0;
  int32_t ContainerPort = 0;
  std::string Protocol{};
  std::string HostIP{};
  bool operator==(const k8s::ContainerPort&) const = default;
};

struct Pod {
  static constexpr std::string_view kKind = "Pod";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::vector<OwnerReference> OwnerReferences{};
  std::string ServiceAccountName{};
  // The ports of every container, container by container (init containers left out).
  std::vector<k8s::ContainerPort> ContainerPorts{};
  std::string PodIP{};
  RawJSON Raw{};
};

// One subject of a traffic target: a service account, with a port on the destination.
struct IdentityBindingSubject {
  std::string Kind{};
  std::string Name{};
  std::string Namespace{};
  std::string Port{};
};

struct TrafficTargetSpec {
  std::string Kind{};
  std::string Name{};
  std::vector<std::string> Matches{};
};

struct TrafficTarget {
  static constexpr std::string_view kKind = "TrafficTarget";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  IdentityBindingSubject Destination{};
  std::vector<IdentityBindingSubject> Sources{};
  std::vector<TrafficTargetSpec> Specs{};
  RawJSON Raw{};
};

struct HTTPMatch {
  std::string Name{};
  std::vector<std::string> Methods{};
  std::string PathRegex{};
  bool operator==(const HTTPMatch&) const = default;
};

struct HTTPRouteGroup {
  static constexpr std::string_view kKind = "HTTPRouteGroup";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::vector<HTTPMatch> Matches{};
  RawJSON Raw{};
};

struct TCPRoute {
  static constexpr std::string_view kKind = "TCPRoute";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  RawJSON Raw{};
};

struct TrafficSplitBackend {
  std::string Service{};
  int64_t Weight = 0;
};

struct TrafficSplit {
  static constexpr std::string_view kKind = "TrafficSplit";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::string Service{};  // the root service's name
  std::vector<TrafficSplitBackend> Backends{};
  RawJSON Raw{};
};

platform::core::Status FromJSON(const json::value& v, Service& out);
platform::core::Status FromJSON(const json::value& v, Endpoints& out);
platform::core::Status FromJSON(const json::value& v, Pod& out);
platform::core::Status FromJSON(const json::value& v, TrafficTarget& out);
platform::core::Status FromJSON(const json::value& v, HTTPRouteGroup& out);
platform::core::Status FromJSON(const json::value& v, TCPRoute& out);
platform::core::Status FromJSON(const json::value& v, TrafficSplit& out);

// Published JSON forms of the parts the topology carries (zero fields left out, as the API does).
json::value ToJSON(const ServicePort& p);
json::value ToJSON(const k8s::ContainerPort& p);
json::value ToJSON(const OwnerReference& r);
json::value ToJSON(const HTTPMatch& m);
ServicePort ServicePortFromJSON(const json::object& o);
k8s::ContainerPort ContainerPortFromJSON(const json::object& o);
OwnerReference OwnerReferenceFromJSON(const json::object& o);
HTTPMatch HTTPMatchFromJSON(const json::object& o);

// The JSON form of a shadow service as the mesh writes it.
json::value ToJSON(const Service& s);

template <typename T>
platform::core::Result<T> Decode(const json::value& v) {
  T out;
  if (auto st = FromJSON(v, out); !st) return platform::core::Failure(st.error());
  return out;
}

template <typename T>
kube::Decoder DecoderFor() {
  return [](const json::value& v) -> platform::core::Result<kube::ObjectPtr> {
    auto obj = Decode<T>(v);
    if (!obj) return platform::core::Failure(obj.error());
    return std::make_shared<const kube::TypedObject<T>>(std::move(*obj));
  };
}

}  // namespace mesh::k8s
