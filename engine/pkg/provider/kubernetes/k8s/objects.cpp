/*
 * Decodes Kubernetes API objects from JSON into typed structs, and encodes a load balancer status
 * back. Each FromJSON first runs DecodeEnvelope, which fills type, metadata and a raw copy of the
 * document, and then reads spec, status or data with the small JSON helpers. Those helpers are
 * lenient: a missing member or one of the wrong type reads as empty, zero, false or null. Errors
 * are left for a document that is not an object and for secret data that is not valid base64.
 */
#include "engine/pkg/provider/kubernetes/k8s/objects.h"

#include "platform/core/encoding.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Failf;
using platform::core::Ok;
using platform::core::Status;

// Copies the document, so the raw form stays usable after the parsed input is gone.
RawJSON::RawJSON(const json::value& v) : value_(std::make_shared<const json::value>(v)) {}

// An empty RawJSON yields a shared static null, so callers get a valid reference without checking
// first.
const json::value& RawJSON::Get() const {
  static const json::value kNull;
  return value_ ? *value_ : kNull;
}

std::string JSONString(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

// Accepts the three number representations of the parser. A fraction is cut toward zero (3.9 gives
// 3), and a number written as a string, such as "80", gives 0.
int64_t JSONInt(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().get_uint64());
  if (it->value().is_double()) return static_cast<int64_t>(it->value().get_double());
  return 0;
}

bool JSONBool(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

// The pointer refers into `o` and is valid only while that document lives unchanged. Null stands
// for both a missing member and one of another type.
const json::object* JSONObject(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_object()) return nullptr;
  return &it->value().get_object();
}

const json::array* JSONArray(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_array()) return nullptr;
  return &it->value().get_array();
}

// Skips elements that are not strings: ["a", 1, "b"] gives "a" and "b", so positions may shift
// against the array.
std::vector<std::string> JSONStrings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = JSONArray(o, key)) {
    for (const auto& v : *a) {
      if (v.is_string()) out.emplace_back(v.get_string());
    }
  }
  return out;
}

// Lets nested lookups be chained without null checks: a missing "spec" turns into an empty object
// whose members then read as defaults.
const json::object& ObjectOrEmpty(const json::object* o) {
  static const json::object kEmpty;
  return o ? *o : kEmpty;
}

// Calls `fn` in array order before returning, so callers may capture locals by reference. Elements
// that are not objects are skipped.
void EachObject(const json::object& o, std::string_view key, const std::function<void(const json::object&)>& fn) {
  if (const auto* a = JSONArray(o, key)) {
    for (const auto& v : *a) {
      if (v.is_object()) fn(v.get_object());
    }
  }
}

// Keeps the distinction the document makes: "8080" in quotes stays a string with IsString set,
// while 8080 goes to IntVal. A missing member leaves the default value.
IntOrString DecodeIntOrString(const json::object& o, std::string_view key) {
  IntOrString out;
  auto it = o.find(key);
  if (it == o.end()) return out;
  if (it->value().is_string()) {
    out.IsString = true;
    out.StrVal = std::string(it->value().get_string());
  } else {
    out.IntVal = static_cast<int32_t>(JSONInt(o, key));
  }
  return out;
}

namespace {

// Entries with values other than strings are dropped: {"a":"x","n":5} keeps only "a". Null gives
// an empty map.
std::map<std::string, std::string> StringMap(const json::object* o) {
  std::map<std::string, std::string> out;
  if (!o) return out;
  for (const auto& kv : *o) {
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

LoadBalancerStatus DecodeLoadBalancer(const json::object& status) {
  LoadBalancerStatus out;
  const auto& lb = ObjectOrEmpty(JSONObject(status, "loadBalancer"));
  EachObject(lb, "ingress", [&](const json::object& e) {
    out.Ingress.push_back({JSONString(e, "ip"), JSONString(e, "hostname")});
  });
  return out;
}

// v1 names its backend {"service":{"name":..,"port":{"number":..}|{"name":..}}}; the v1beta1
// forms {"serviceName":..,"servicePort":..}.
IngressBackend DecodeIngressBackend(const json::object& b) {
  IngressBackend out;
  // The presence of a "service" object selects the v1 form, and the older members are then not
  // looked at.
  if (const auto* svc = JSONObject(b, "service")) {
    out.ServiceName = JSONString(*svc, "name");
    const auto& port = ObjectOrEmpty(JSONObject(*svc, "port"));
    // A port name wins over a number. {"name":"web","port":{"number":80}} has no port name and
    // gives IntVal 80; with neither one the port is 0.
    if (auto name = JSONString(port, "name"); !name.empty()) {
      out.ServicePort.IsString = true;
      out.ServicePort.StrVal = name;
    } else {
      out.ServicePort.IntVal = static_cast<int32_t>(JSONInt(port, "number"));
    }
    return out;
  }
  out.ServiceName = JSONString(b, "serviceName");
  out.ServicePort = DecodeIntOrString(b, "servicePort");
  return out;
}

}  // namespace

// Metadata that is not an object gives an empty ObjectMeta instead of an error.
ObjectMeta DecodeObjectMeta(const json::value& metadata) {
  ObjectMeta m;
  if (!metadata.is_object()) return m;
  const auto& o = metadata.get_object();
  m.Name = JSONString(o, "name");
  m.GenerateName = JSONString(o, "generateName");
  m.Namespace = JSONString(o, "namespace");
  m.ResourceVersion = JSONString(o, "resourceVersion");
  m.UID = JSONString(o, "uid");
  m.Labels = StringMap(JSONObject(o, "labels"));
  m.Annotations = StringMap(JSONObject(o, "annotations"));
  return m;
}

TypeMeta DecodeTypeMeta(const json::value& object) {
  if (!object.is_object()) return {};
  const auto& o = object.get_object();
  return {JSONString(o, "apiVersion"), JSONString(o, "kind")};
}

// `kind` is only used in the error text and is not compared with the document's own kind. On
// failure none of the outputs is touched; without a "metadata" member `metadata` keeps what it
// held before.
Status DecodeEnvelope(const json::value& v, std::string_view kind, TypeMeta& type, ObjectMeta& metadata, RawJSON& raw) {
  if (!v.is_object()) return Failf("cannot decode {}: not a JSON object", kind);
  type = DecodeTypeMeta(v);
  const auto& o = v.get_object();
  if (auto it = o.find("metadata"); it != o.end()) metadata = DecodeObjectMeta(it->value());
  raw = RawJSON(v);
  return Ok();
}

// Ports are appended to `out`, so it should be a fresh object; decoding twice into the same one
// would list them twice. The other list fields in this group of decoders work the same way.
Status FromJSON(const json::value& v, Service& out) {
  if (auto st = DecodeEnvelope(v, out, "Service"); !st) return st;
  // get_object needs an object here, which is why the envelope's status is checked first.
  const auto& o = v.get_object();
  const auto& spec = ObjectOrEmpty(JSONObject(o, "spec"));
  out.Spec.Type = JSONString(spec, "type");
  out.Spec.ExternalName = JSONString(spec, "externalName");
  EachObject(spec, "ports", [&](const json::object& p) {
    out.Spec.Ports.push_back(
        {JSONString(p, "name"), JSONString(p, "protocol"), static_cast<int32_t>(JSONInt(p, "port"))});
  });
  out.Status.LoadBalancer = DecodeLoadBalancer(ObjectOrEmpty(JSONObject(o, "status")));
  return Ok();
}

Status FromJSON(const json::value& v, Endpoints& out) {
  if (auto st = DecodeEnvelope(v, out, "Endpoints"); !st) return st;
  // Ready and not-ready addresses are kept in separate lists, and the ports belong to the subset
  // they were written in.
  EachObject(v.get_object(), "subsets", [&](const json::object& s) {
    EndpointSubset subset;
    EachObject(s, "addresses", [&](const json::object& a) {
      subset.Addresses.push_back({JSONString(a, "ip"), JSONString(a, "hostname")});
    });
    EachObject(s, "notReadyAddresses", [&](const json::object& a) {
      subset.NotReadyAddresses.push_back({JSONString(a, "ip"), JSONString(a, "hostname")});
    });
    EachObject(s, "ports", [&](const json::object& p) {
      subset.Ports.push_back(
          {JSONString(p, "name"), JSONString(p, "protocol"), static_cast<int32_t>(JSONInt(p, "port"))});
    });
    out.Subsets.push_back(std::move(subset));
  });
  return Ok();
}

Status FromJSON(const json::value& v, Secret& out) {
  if (auto st = DecodeEnvelope(v, out, "Secret"); !st) return st;
  const auto& o = v.get_object();
  out.SecretType = JSONString(o, "type");
  const auto* data = JSONObject(o, "data");
  const auto* string_data = JSONObject(o, "stringData");
  // Data stays unset when the secret has neither member, which differs from an empty "data"
  // object: that one gives a present but empty map.
  if (!data && !string_data) return Ok();
  auto& entries = out.Data.emplace();
  if (data) {
    for (const auto& kv : *data) {
      if (!kv.value().is_string()) continue;
      auto raw = platform::core::Base64Decode(kv.value().get_string());
      if (!raw) {
        // A single undecodable entry fails the whole secret. The message names the secret and the
        // entry but not the value; entries decoded before it remain in `out`.
        return Failf("secret {}/{}: entry {}: {}", out.Metadata.Namespace, out.Metadata.Name,
                     std::string_view(kv.key()), raw.error().What());
      }
      entries[std::string(kv.key())] = std::move(*raw);
    }
  }
  // stringData holds plain text and is not base64-decoded. Running after the loop above, it
  // replaces a data entry with the same key.
  for (const auto& [k, val] : StringMap(string_data)) entries[k] = val;
  return Ok();
}

Status FromJSON(const json::value& v, Ingress& out) {
  if (auto st = DecodeEnvelope(v, out, "Ingress"); !st) return st;
  const auto& o = v.get_object();
  const auto& spec = ObjectOrEmpty(JSONObject(o, "spec"));
  // The v1 name "defaultBackend" is preferred, and the older "backend" is read only without it.
  // With neither, Spec.Backend is left alone.
  if (const auto* b = JSONObject(spec, "defaultBackend")) {
    out.Spec.Backend = DecodeIngressBackend(*b);
  } else if (const auto* b1 = JSONObject(spec, "backend")) {
    out.Spec.Backend = DecodeIngressBackend(*b1);
  }
  EachObject(spec, "tls", [&](const json::object& t) {
    out.Spec.TLS.push_back({JSONStrings(t, "hosts"), JSONString(t, "secretName")});
  });
  EachObject(spec, "rules", [&](const json::object& r) {
    IngressRule rule;
    rule.Host = JSONString(r, "host");
    // HTTP is set only when the rule has an "http" object, so a rule with just a host can be told
    // from one with an empty path list.
    if (const auto* http = JSONObject(r, "http")) {
      auto& value = rule.HTTP.emplace();
      // A path without a backend is still kept, with an empty service name and port 0.
      EachObject(*http, "paths", [&](const json::object& p) {
        value.Paths.push_back({JSONString(p, "path"), JSONString(p, "pathType"),
                               DecodeIngressBackend(ObjectOrEmpty(JSONObject(p, "backend")))});
      });
    }
    out.Spec.Rules.push_back(std::move(rule));
  });
  out.Status.LoadBalancer = DecodeLoadBalancer(ObjectOrEmpty(JSONObject(o, "status")));
  return Ok();
}

json::value ToJSON(const LoadBalancerStatus& status) {
  json::array ingress;
  for (const auto& e : status.Ingress) {
    json::object entry;
    if (!e.IP.empty()) entry["ip"] = e.IP;
    if (!e.Hostname.empty()) entry["hostname"] = e.Hostname;
    ingress.push_back(std::move(entry));
  }
  json::object out;
  out["ingress"] = std::move(ingress);
  return out;
}

}  // namespace engine::provider::kubernetes::k8s
