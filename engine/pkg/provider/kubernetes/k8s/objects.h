// The Kubernetes objects the providers read: object metadata, and the core Services, Endpoints,
// Secrets and Ingresses, with their JSON forms. Only the fields the providers use are kept; the
// object's whole JSON stays in `Raw`, so a status written back carries every field the server
// sent (resource version included).
//
//   auto svc = k8s::DecodeObject<k8s::Service>(json::parse(text));
//   svc->Spec.Ports[0].Port;
//
// Objects handed out by informers and listers are shared and immutable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace engine::provider::kubernetes::k8s {

struct TypeMeta {
  std::string APIVersion{};
  std::string Kind{};
  bool operator==(const TypeMeta&) const = default;
};

struct ObjectMeta {
  std::string Name{};
  std::string GenerateName{};
  std::string Namespace{};
  std::string ResourceVersion{};
  std::string UID{};
  std::map<std::string, std::string> Labels{};
  std::map<std::string, std::string> Annotations{};
  bool operator==(const ObjectMeta&) const = default;
};

// What every cached object offers to the informers, indexers and event handlers.
class Object {
 public:
  virtual ~Object() = default;
  virtual const ObjectMeta& Meta() const = 0;
  // The kind's name ("Service", "IngressRoute"), printed where a message names the object type.
  virtual std::string_view KindName() const = 0;
};
using ObjectPtr = std::shared_ptr<const Object>;

// A decoded object of type T as a cached Object; T has `ObjectMeta Metadata` and a static
// `kKind`.
template <typename T>
class TypedObject final : public Object {
 public:
  explicit TypedObject(T value) : value_(std::move(value)) {}
  const ObjectMeta& Meta() const override { return value_.Metadata; }
  std::string_view KindName() const override { return T::kKind; }
  const T& Value() const { return value_; }

 private:
  T value_;
};

// The typed object inside `obj`, sharing its ownership; null when it holds another type.
template <typename T>
std::shared_ptr<const T> As(const ObjectPtr& obj) {
  auto typed = std::dynamic_pointer_cast<const TypedObject<T>>(obj);
  if (!typed) return nullptr;
  return std::shared_ptr<const T>(typed, &typed->Value());
}

// An object's whole JSON form as the server sent it, shared by the object's copies (cached
// objects are immutable). Boxed so that the objects' headers need only declare Boost.JSON's
// types: most units that hold objects never read it.
class RawJSON {
 public:
  RawJSON() = default;
  explicit RawJSON(const json::value& v);
  // The JSON form; null for an object that was not decoded from JSON.
  const json::value& Get() const;

 private:
  std::shared_ptr<const json::value> value_;
};

// Metadata and type header of any object's JSON form.
ObjectMeta DecodeObjectMeta(const json::value& metadata);
TypeMeta DecodeTypeMeta(const json::value& object);

// Small JSON readers shared by the decoders: a missing key or a value of another type reads
// as empty.
std::string JSONString(const json::object& o, std::string_view key);
int64_t JSONInt(const json::object& o, std::string_view key);
bool JSONBool(const json::object& o, std::string_view key);
const json::object* JSONObject(const json::object& o, std::string_view key);
const json::array* JSONArray(const json::object& o, std::string_view key);
std::vector<std::string> JSONStrings(const json::object& o, std::string_view key);
// The object itself, or an empty one for none (a missing member of the JSONObject look-up).
const json::object& ObjectOrEmpty(const json::object* o);
// `fn` with each object of the array at `key`; other elements are passed over.
void EachObject(const json::object& o, std::string_view key, const std::function<void(const json::object&)>& fn);

// What every object's decoder reads first: the type header, the metadata and the JSON form.
// Fails with "cannot decode <kind>: not a JSON object" for anything but an object.
platform::core::Status DecodeEnvelope(const json::value& v, std::string_view kind, TypeMeta& type, ObjectMeta& metadata,
                                      RawJSON& raw);
template <typename T>
platform::core::Status DecodeEnvelope(const json::value& v, T& out, std::string_view kind) {
  return DecodeEnvelope(v, kind, out.Type, out.Metadata, out.Raw);
}

struct ServicePort {
  std::string Name{};
  std::string Protocol{};
  int32_t Port = 0;
};

struct LoadBalancerIngress {
  std::string IP{};
  std::string Hostname{};
};

struct LoadBalancerStatus {
  std::vector<LoadBalancerIngress> Ingress{};
};

struct ServiceSpec {
  std::string Type{};  // "ClusterIP", "NodePort", "LoadBalancer", "ExternalName"
  std::string ExternalName{};
  std::vector<ServicePort> Ports{};
};

struct Service {
  static constexpr std::string_view kKind = "Service";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  ServiceSpec Spec{};
  struct {
    LoadBalancerStatus LoadBalancer{};
  } Status{};
  RawJSON Raw{};
};

struct EndpointAddress {
  std::string IP{};
  std::string Hostname{};
};

struct EndpointPort {
  std::string Name{};
  std::string Protocol{};
  int32_t Port = 0;
};

struct EndpointSubset {
  std::vector<EndpointAddress> Addresses{};
  std::vector<EndpointAddress> NotReadyAddresses{};
  std::vector<EndpointPort> Ports{};
};

struct Endpoints {
  static constexpr std::string_view kKind = "Endpoints";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::vector<EndpointSubset> Subsets{};
  RawJSON Raw{};
};

struct Secret {
  static constexpr std::string_view kKind = "Secret";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  std::string SecretType{};
  // The decoded bytes of "data", merged with "stringData"; absent when the object has neither.
  std::optional<std::map<std::string, std::string>> Data{};
  RawJSON Raw{};
};

// A port given as a number or as a port name.
struct IntOrString {
  bool IsString = false;
  int32_t IntVal = 0;
  std::string StrVal{};
  std::string String() const { return IsString ? StrVal : std::to_string(IntVal); }
};

// The member at `key` as a port: a text is a name, anything else a number.
IntOrString DecodeIntOrString(const json::object& o, std::string_view key);

struct IngressBackend {
  std::string ServiceName{};
  IntOrString ServicePort{};
};

struct IngressTLS {
  std::vector<std::string> Hosts{};
  std::string SecretName{};
};

struct HTTPIngressPath {
  std::string Path{};
  std::string PathType{};
  IngressBackend Backend{};
};

struct HTTPIngressRuleValue {
  std::vector<HTTPIngressPath> Paths{};
};

struct IngressRule {
  std::string Host{};
  std::optional<HTTPIngressRuleValue> HTTP{};
};

struct IngressSpec {
  std::optional<IngressBackend> Backend{};  // the default backend
  std::vector<IngressTLS> TLS{};
  std::vector<IngressRule> Rules{};
};

// An Ingress in one form for every API version the cluster serves: "networking.k8s.io/v1"
// (backend.service.name and port.number or port.name, defaultBackend) and the older v1beta1
// forms of "networking.k8s.io" and "extensions" (serviceName, servicePort, backend).
struct Ingress {
  static constexpr std::string_view kKind = "Ingress";
  TypeMeta Type{};
  ObjectMeta Metadata{};
  IngressSpec Spec{};
  struct {
    LoadBalancerStatus LoadBalancer{};
  } Status{};
  RawJSON Raw{};
};

// Decoders of the JSON forms above; they fail when the value is not an object or a field that
// must be decoded (a Secret's base64 data) is malformed.
platform::core::Status FromJSON(const json::value& v, Service& out);
platform::core::Status FromJSON(const json::value& v, Endpoints& out);
platform::core::Status FromJSON(const json::value& v, Secret& out);
platform::core::Status FromJSON(const json::value& v, Ingress& out);

// The load-balancer status in its JSON form ({"ingress":[{"ip":..,"hostname":..}]}).
json::value ToJSON(const LoadBalancerStatus& status);

template <typename T>
platform::core::Result<T> DecodeObject(const json::value& v) {
  T out;
  if (auto st = FromJSON(v, out); !st) return platform::core::Failure(st.error());
  return out;
}

}  // namespace engine::provider::kubernetes::k8s
