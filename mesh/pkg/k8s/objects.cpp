/*
 * Converts parsed Kubernetes and Service Mesh Interface JSON into the mesh's records, and writes
 * some of those records back as JSON. Each FromJSON first passes the value to DecodeEnvelope with
 * the kind it expects and returns that failure unchanged; the kind's own fields are read after it
 * succeeds, because v.get_object() needs a value that is an object. The element converters for
 * ports, owners and matches come in pairs, one per direction, so a part read here can be written
 * out and read again.
 */
#include "mesh/pkg/k8s/objects.h"

#include "platform/json/json.h"

namespace mesh::k8s {

using kube::DecodeEnvelope;
using kube::DecodeIntOrString;
using kube::EachObject;
using kube::JSONInt;
using kube::JSONObject;
using kube::JSONString;
using kube::JSONStrings;
using kube::ObjectOrEmpty;
using platform::core::Ok;
using platform::core::Status;

namespace {

// The explicit cast lets the result sit in the brace-initialised records below, where an implicit
// conversion from a wider integer would not compile.
int32_t Int32(const json::object& o, std::string_view key) { return static_cast<int32_t>(JSONInt(o, key)); }

// Keeps three states apart: true, false, and not given. A missing key or a value of another type
// gives nullopt, so "controller": false survives a round trip as false while an absent
// "controller" stays absent.
std::optional<bool> OptionalBool(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

// Serves both the destination and the sources of a traffic target. The values are positional and
// all strings, so a changed field order in IdentityBindingSubject would still compile but mix them
// up.
IdentityBindingSubject DecodeSubject(const json::object& o) {
  return {JSONString(o, "kind"), JSONString(o, "name"), JSONString(o, "namespace"), JSONString(o, "port")};
}

}  // namespace

// Values follow the declaration order of ServicePort. Port and NodePort share a type, so swapping
// them would not be caught by the compiler.
ServicePort ServicePortFromJSON(const json::object& p) {
  return {JSONString(p, "name"), JSONString(p, "protocol"), Int32(p, "port"), DecodeIntOrString(p, "targetPort"),
          Int32(p, "nodePort")};
}

// hostPort comes before containerPort here because the struct declares them in that order; both
// are int32_t, so the order is the only thing that keeps them apart.
k8s::ContainerPort ContainerPortFromJSON(const json::object& p) {
  return {JSONString(p, "name"), Int32(p, "hostPort"), Int32(p, "containerPort"), JSONString(p, "protocol"),
          JSONString(p, "hostIP")};
}

OwnerReference OwnerReferenceFromJSON(const json::object& r) {
  return {JSONString(r, "apiVersion"), JSONString(r, "kind"),         JSONString(r, "name"),
          JSONString(r, "uid"),        OptionalBool(r, "controller"), OptionalBool(r, "blockOwnerDeletion")};
}

HTTPMatch HTTPMatchFromJSON(const json::object& m) {
  return {JSONString(m, "name"), JSONStrings(m, "methods"), JSONString(m, "pathRegex")};
}

Status FromJSON(const json::value& v, Service& out) {
  if (auto st = DecodeEnvelope(v, out, "Service"); !st) return st;
  // ObjectOrEmpty takes the pointer from JSONObject, so the reads below need no null check of
  // their own when the spec is missing.
  const auto& spec = ObjectOrEmpty(JSONObject(v.get_object(), "spec"));
  out.Spec.Type = JSONString(spec, "type");
  out.Spec.ClusterIP = JSONString(spec, "clusterIP");
  out.Spec.TopologyKeys = JSONStrings(spec, "topologyKeys");
  EachObject(spec, "ports", [&](const json::object& p) { out.Spec.Ports.push_back(ServicePortFromJSON(p)); });
  // An empty selector object still sets HasSelector, which tells it apart from a Service where no
  // selector object was found; Selector is empty in both cases.
  if (const auto* sel = JSONObject(spec, "selector")) {
    out.Spec.HasSelector = true;
    for (const auto& kv : *sel) {
      // A value that is not a string is passed over, and the remaining labels of the selector are
      // still taken.
      if (kv.value().is_string()) out.Spec.Selector[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  return Ok();
}

Status FromJSON(const json::value& v, Endpoints& out) {
  if (auto st = DecodeEnvelope(v, out, "Endpoints"); !st) return st;
  // Shared by the ready and the not-ready list. The out inside is the address being built and
  // hides the Endpoints parameter of the same name. TargetRef stays nullopt unless a targetRef
  // object is present.
  auto address = [](const json::object& a) {
    EndpointAddress out{JSONString(a, "ip"), std::nullopt};
    if (const auto* ref = JSONObject(a, "targetRef")) {
      out.TargetRef =
          ObjectReference{JSONString(*ref, "kind"), JSONString(*ref, "name"), JSONString(*ref, "namespace")};
    }
    return out;
  };
  EachObject(v.get_object(), "subsets", [&](const json::object& s) {
    // Each subset keeps its own two address lists, and it is appended even when both are empty, so
    // the subsets keep their number and order.
    EndpointSubset subset;
    EachObject(s, "addresses", [&](const json::object& a) { subset.Addresses.push_back(address(a)); });
    EachObject(s, "notReadyAddresses", [&](const json::object& a) { subset.NotReadyAddresses.push_back(address(a)); });
    out.Subsets.push_back(std::move(subset));
  });
  return Ok();
}

Status FromJSON(const json::value& v, Pod& out) {
  if (auto st = DecodeEnvelope(v, out, "Pod"); !st) return st;
  const auto& o = v.get_object();
  const auto& meta = ObjectOrEmpty(JSONObject(o, "metadata"));
  EachObject(meta, "ownerReferences",
             [&](const json::object& r) { out.OwnerReferences.push_back(OwnerReferenceFromJSON(r)); });
  const auto& spec = ObjectOrEmpty(JSONObject(o, "spec"));
  out.ServiceAccountName = JSONString(spec, "serviceAccountName");
  // Flattening drops which container a port belongs to: one container with port 80 followed by one
  // with port 81 gives the single list 80, 81.
  EachObject(spec, "containers", [&](const json::object& c) {
    EachObject(c, "ports", [&](const json::object& p) { out.ContainerPorts.push_back(ContainerPortFromJSON(p)); });
  });
  out.PodIP = JSONString(ObjectOrEmpty(JSONObject(o, "status")), "podIP");
  return Ok();
}

Status FromJSON(const json::value& v, TrafficTarget& out) {
  if (auto st = DecodeEnvelope(v, out, "TrafficTarget"); !st) return st;
  // The fields of this kind sit at the top level of the object, beside metadata, and not under a
  // spec as they do for TrafficSplit.
  const auto& o = v.get_object();
  out.Destination = DecodeSubject(ObjectOrEmpty(JSONObject(o, "destination")));
  EachObject(o, "sources", [&](const json::object& s) { out.Sources.push_back(DecodeSubject(s)); });
  EachObject(o, "specs", [&](const json::object& s) {
    out.Specs.push_back({JSONString(s, "kind"), JSONString(s, "name"), JSONStrings(s, "matches")});
  });
  return Ok();
}

Status FromJSON(const json::value& v, HTTPRouteGroup& out) {
  if (auto st = DecodeEnvelope(v, out, "HTTPRouteGroup"); !st) return st;
  EachObject(v.get_object(), "matches", [&](const json::object& m) { out.Matches.push_back(HTTPMatchFromJSON(m)); });
  return Ok();
}

// The record has no fields beyond the envelope, so the envelope's status is the whole result.
Status FromJSON(const json::value& v, TCPRoute& out) { return DecodeEnvelope(v, out, "TCPRoute"); }

Status FromJSON(const json::value& v, TrafficSplit& out) {
  if (auto st = DecodeEnvelope(v, out, "TrafficSplit"); !st) return st;
  const auto& spec = ObjectOrEmpty(JSONObject(v.get_object(), "spec"));
  out.Service = JSONString(spec, "service");
  EachObject(spec, "backends", [&](const json::object& b) {
    // The weight keeps its 64 bits; it does not pass through Int32 as the port numbers do.
    out.Backends.push_back({JSONString(b, "service"), JSONInt(b, "weight")});
  });
  return Ok();
}

json::value ToJSON(const ServicePort& p) {
  json::object o;
  if (!p.Name.empty()) o["name"] = p.Name;
  if (!p.Protocol.empty()) o["protocol"] = p.Protocol;
  // The port number is written even when it is zero, unlike the optional fields around it.
  o["port"] = p.Port;
  // IsString decides the JSON type: a named target port goes out as text such as "http", a numeric
  // one as a number such as 8080. A numeric zero counts as not set and is left out.
  if (p.TargetPort.IsString) {
    o["targetPort"] = p.TargetPort.StrVal;
  } else if (p.TargetPort.IntVal != 0) {
    o["targetPort"] = p.TargetPort.IntVal;
  }
  if (p.NodePort != 0) o["nodePort"] = p.NodePort;
  return o;
}

json::value ToJSON(const k8s::ContainerPort& p) {
  json::object o;
  if (!p.Name.empty()) o["name"] = p.Name;
  if (p.HostPort != 0) o["hostPort"] = p.HostPort;
  o["containerPort"] = p.ContainerPort;
  if (!p.Protocol.empty()) o["protocol"] = p.Protocol;
  if (!p.HostIP.empty()) o["hostIP"] = p.HostIP;
  return o;
}

json::value ToJSON(const OwnerReference& r) {
  json::object o{{"apiVersion", r.APIVersion}, {"kind", r.Kind}, {"name", r.Name}, {"uid", r.UID}};
  // The test asks whether a value is present, not whether it is true, so an explicit false is
  // written.
  if (r.Controller) o["controller"] = *r.Controller;
  if (r.BlockOwnerDeletion) o["blockOwnerDeletion"] = *r.BlockOwnerDeletion;
  return o;
}

json::value ToJSON(const HTTPMatch& m) {
  json::object o;
  if (!m.Name.empty()) o["name"] = m.Name;
  // An empty method list is left out altogether, so no empty array appears in the output.
  if (!m.Methods.empty()) {
    json::array a;
    for (const auto& x : m.Methods) a.emplace_back(x);
    o["methods"] = std::move(a);
  }
  if (!m.PathRegex.empty()) o["pathRegex"] = m.PathRegex;
  return o;
}

// The apiVersion and kind are fixed text and are not taken from s.Type. Of the metadata, the name,
// namespace, resource version and labels are written.
json::value ToJSON(const Service& s) {
  json::object meta{{"name", s.Metadata.Name}, {"namespace", s.Metadata.Namespace}};
  // The API server uses resourceVersion to detect conflicting updates, and an object about to be
  // created must not carry one, so an empty value leaves the key out.
  if (!s.Metadata.ResourceVersion.empty()) meta["resourceVersion"] = s.Metadata.ResourceVersion;
  if (!s.Metadata.Labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : s.Metadata.Labels) labels[k] = v;
    meta["labels"] = std::move(labels);
  }
  json::object spec;
  json::array ports;
  for (const auto& p : s.Spec.Ports) ports.push_back(ToJSON(p));
  // Ports are written even when the list is empty, while an empty selector, type, cluster IP or
  // topology key list is left out.
  spec["ports"] = std::move(ports);
  if (!s.Spec.Selector.empty()) {
    json::object sel;
    for (const auto& [k, v] : s.Spec.Selector) sel[k] = v;
    spec["selector"] = std::move(sel);
  }
  if (!s.Spec.Type.empty()) spec["type"] = s.Spec.Type;
  if (!s.Spec.ClusterIP.empty()) spec["clusterIP"] = s.Spec.ClusterIP;
  if (!s.Spec.TopologyKeys.empty()) {
    json::array keys;
    for (const auto& k : s.Spec.TopologyKeys) keys.emplace_back(k);
    spec["topologyKeys"] = std::move(keys);
  }
  return json::object{
      {"apiVersion", "v1"}, {"kind", "Service"}, {"metadata", std::move(meta)}, {"spec", std::move(spec)}};
}

}  // namespace mesh::k8s
