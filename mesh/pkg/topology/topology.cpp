/*
 * Parses and prints the text keys of a topology, converts a whole topology to JSON and back, and
 * picks the pod port behind a service port. Writing goes from the topology down through one ToJSON
 * per record, with small helpers deciding whether an empty value is left out or written as null.
 * Reading mirrors it: text is parsed, each section's member names become keys, and a reader per
 * record fills the value. A malformed key anywhere ends the read with an error, whereas list
 * elements of the wrong JSON type are mostly skipped. A member added to a record's writer needs
 * the same name in its reader.
 */
#include "mesh/pkg/topology/topology.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace mesh::topology {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// Gives one part more than there are separators, so empty text yields one empty part and "@"
// yields two. Callers rely on that count to check a key's shape. The parts are views into text, so
// they must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find(sep, start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

// The bytes of a JSON string without its quotes (escapes are not decoded); none for fewer than
// two bytes.
std::optional<std::string_view> Unquote(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  return bytes.substr(1, bytes.size() - 2);
}

}  // namespace

Status Key::UnmarshalText(std::string_view text) {
  auto parts = SplitAll(text, '@');
  // Two parts mean exactly one "@": "web" gives one and "web@shop@eu" gives three, and both fail
  // before either field is touched. Empty halves pass, so "@" reads as a key with two empty
  // fields.
  if (parts.size() != 2) return Failf("unable to unmarshal Key: {}", text);
  Name = std::string(parts[0]);
  Namespace = std::string(parts[1]);
  return Ok();
}

Status Key::UnmarshalJSON(std::string_view bytes) {
  // The first and last bytes are dropped without checking that they are quotes. The JSON word null
  // therefore becomes "ul", which fails in UnmarshalText for want of an "@".
  auto inner = Unquote(bytes);
  if (!inner) return Ok();
  return UnmarshalText(*inner);
}

Status ServiceTrafficTargetKey::UnmarshalText(std::string_view text) {
  // The split on ":" comes first and each half is then parsed as a Key, so "web@shop:allow@shop"
  // gives "web@shop" and "allow@shop". A ":" inside a name makes a third part and is refused here.
  auto parts = SplitAll(text, ':');
  if (parts.size() != 2) return Failf("unable to unmarshal ServiceTrafficTargetKey: {}", text);
  // Each half is parsed straight into its field. If the second half fails, Service already holds
  // its new value, so the key is only meaningful when the call succeeds. Wrapping keeps the inner
  // Key error as the cause.
  if (auto st = Service.UnmarshalText(parts[0]); !st) {
    return Failure(platform::core::Wrapf(
        st.error(), "unable to unmarshal ServiceTrafficTargetKey: Service Key is invalid: {}", st.error().What()));
  }
  if (auto st = TrafficTarget.UnmarshalText(parts[1]); !st) {
    return Failure(platform::core::Wrapf(
        st.error(), "unable to unmarshal ServiceTrafficTargetKey: TrafficTarget Key is invalid: {}",
        st.error().What()));
  }
  return Ok();
}

Status ServiceTrafficTargetKey::UnmarshalJSON(std::string_view bytes) {
  auto inner = Unquote(bytes);
  if (!inner) return Ok();
  return UnmarshalText(*inner);
}

std::pair<int32_t, bool> ResolveServicePort(const k8s::ServicePort& port,
                                            const std::vector<k8s::ContainerPort>& container_ports) {
  // A numeric target port is returned without looking at the container ports: it counts as
  // resolved even if no container declares it, and even if it is 0.
  if (!port.TargetPort.IsString) return {port.TargetPort.IntVal, true};
  for (const auto& cp : container_ports) {
    // Both comparisons are exact, including case. An empty protocol matches only an empty protocol
    // and is not taken as TCP.
    if (cp.Name == port.TargetPort.StrVal && cp.Protocol == port.Protocol) return {cp.ContainerPort, true};
  }
  // The flag is what tells this 0 from a numeric target port of 0, so callers must test it before
  // using the port.
  return {0, false};
}

// ---- JSON form ----

namespace {

template <typename T>
json::value KeyValue(const T& key) {
  return json::string(key.String());
}

// An empty list leaves its member out altogether, and the readers turn a missing member back into
// an empty list. The callback turns one element into a JSON value.
template <typename T, typename F>
void PutList(json::object& o, std::string_view name, const std::vector<T>& list, F&& each) {
  if (list.empty()) return;
  json::array a;
  for (const auto& x : list) a.push_back(each(x));
  o[name] = std::move(a);
}

// Unlike PutList, an empty map is written as null, so the member is present in the record either
// way.
json::value StringMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json::value Errors(const std::vector<std::string>& errors) {
  if (errors.empty()) return nullptr;
  json::array a;
  for (const auto& e : errors) a.emplace_back(e);
  return a;
}

// The entries are sorted again by text because the map orders by fields, which can differ. Keys
// {"a", "z"} and {"a-b", "c"} are in that order in the map, but "a-b@c" sorts before "a@z" since
// "-" is a lower byte than "@". The JSON object keeps insertion order, so the sort decides the
// output. The entries point into the map, which must stay unchanged meanwhile.
template <typename K, typename V, typename F>
json::value MapObject(const std::map<K, V>& m, F&& each) {
  std::vector<std::pair<std::string, const V*>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(k.String(), &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object o;
  for (const auto& [k, v] : entries) o[k] = each(*v);
  return o;
}

// Generic lambdas, because a template or a set of overloads cannot be passed to PutList by its
// bare name.
auto AsKey = [](const auto& k) { return KeyValue(k); };
auto AsJSON = [](const auto& x) { return k8s::ToJSON(x); };

// The published form of a cached object: what the cluster sent, else its type and metadata.
json::value PublishedForm(const json::value& raw, const k8s::TypeMeta& type, const k8s::ObjectMeta& meta,
                          const std::vector<k8s::HTTPMatch>* matches) {
  // A raw object is returned untouched, so fields that the typed structs do not hold still reach
  // the reader, and none of the typed fields below are consulted.
  if (!raw.is_null()) return raw;
  json::object o;
  if (!type.Kind.empty()) o["kind"] = type.Kind;
  if (!type.APIVersion.empty()) o["apiVersion"] = type.APIVersion;
  o["metadata"] = json::object{{"name", meta.Name}, {"namespace", meta.Namespace}};
  // A null pointer means the kind has no matches, as for a TCP route. A group with no matches
  // still gets an empty array, unlike lists written by PutList.
  if (matches != nullptr) {
    json::array a;
    for (const auto& m : *matches) a.push_back(k8s::ToJSON(m));
    o["matches"] = std::move(a);
  }
  return o;
}

// Lists disappear when empty, while selector, annotations and errors become null and clusterIp is
// written even when empty. Members appear in the order they are assigned here.
json::value ToJSON(const Service& s) {
  json::object o{{"name", s.Name}, {"namespace", s.Namespace}};
  o["selector"] = StringMap(s.Selector);
  o["annotations"] = StringMap(s.Annotations);
  PutList(o, "ports", s.Ports, AsJSON);
  o["clusterIp"] = s.ClusterIP;
  PutList(o, "pods", s.Pods, AsKey);
  PutList(o, "trafficTargets", s.TrafficTargets, AsKey);
  PutList(o, "trafficSplits", s.TrafficSplits, AsKey);
  PutList(o, "backendOf", s.BackendOf, AsKey);
  o["errors"] = Errors(s.Errors);
  return o;
}

json::value ToJSON(const Pod& p) {
  json::object o{{"name", p.Name}, {"namespace", p.Namespace}, {"serviceAccount", p.ServiceAccount}};
  PutList(o, "ownerReferences", p.OwnerReferences, AsJSON);
  PutList(o, "containerPorts", p.ContainerPorts, AsJSON);
  o["ip"] = p.IP;
  PutList(o, "sourceOf", p.SourceOf, AsKey);
  PutList(o, "destinationOf", p.DestinationOf, AsKey);
  return o;
}

json::value ToJSON(const ServiceTrafficTarget& t) {
  json::object o{{"service", KeyValue(t.Service)}, {"name", t.Name}, {"namespace", t.Namespace}};
  // The nested PutList calls write into the source's own object, so a source without pods still
  // appears with its account and namespace.
  PutList(o, "sources", t.Sources, [](const ServiceTrafficTargetSource& s) {
    json::object so{{"serviceAccount", s.ServiceAccount}, {"namespace", s.Namespace}};
    PutList(so, "pods", s.Pods, AsKey);
    return json::value(std::move(so));
  });
  json::object d{{"serviceAccount", t.Destination.ServiceAccount}, {"namespace", t.Destination.Namespace}};
  PutList(d, "ports", t.Destination.Ports, AsJSON);
  PutList(d, "pods", t.Destination.Pods, AsKey);
  o["destination"] = std::move(d);
  PutList(o, "specs", t.Specs, [](const TrafficSpec& s) {
    json::object so;
    if (s.HTTPRouteGroup) {
      const auto& g = *s.HTTPRouteGroup;
      so["httpRouteGroup"] = PublishedForm(g.Raw.Get(), g.Type, g.Metadata, &g.Matches);
    }
    if (s.TCPRoute)
      so["tcpRoute"] = PublishedForm(s.TCPRoute->Raw.Get(), s.TCPRoute->Type, s.TCPRoute->Metadata, nullptr);
    // These matches are the spec's own list, written beside the group's matches rather than
    // derived from them, so both survive a round trip.
    PutList(so, "httpMatches", s.HTTPMatches, AsJSON);
    return json::value(std::move(so));
  });
  o["errors"] = Errors(t.Errors);
  return o;
}

json::value ToJSON(const TrafficSplit& s) {
  json::object o{{"name", s.Name}, {"namespace", s.Namespace}, {"service", KeyValue(s.Service)}};
  PutList(o, "backends", s.Backends, [](const TrafficSplitBackend& b) {
    return json::value(json::object{{"weight", b.Weight}, {"service", KeyValue(b.Service)}});
  });
  PutList(o, "incoming", s.Incoming, AsKey);
  o["errors"] = Errors(s.Errors);
  return o;
}

// ---- reading ----

std::string Str(const json::object& o, std::string_view k) { return k8s::kube::JSONString(o, k); }

// A key value: the serialized JSON of the member goes through UnmarshalJSON, so a null (or any
// value that is not a string of the key's form) fails as it would on the wire.
template <typename K>
Status ReadKey(const json::object& o, std::string_view name, K& out) {
  // An absent member is not an error and leaves the key at whatever the caller initialised it to.
  auto it = o.find(name);
  if (it == o.end()) return Ok();
  return out.UnmarshalJSON(json::serialize(it->value()));
}

// Appends to the list and stops at the first bad key, leaving the earlier ones in place. The
// record readers then return the error and discard the half-filled record.
template <typename K>
Status ReadKeys(const json::object& o, std::string_view name, std::vector<K>& out) {
  const auto* a = k8s::kube::JSONArray(o, name);
  if (a == nullptr) return Ok();
  for (const auto& v : *a) {
    K key;
    if (auto st = key.UnmarshalJSON(json::serialize(v)); !st) return st;
    out.push_back(std::move(key));
  }
  return Ok();
}

// Elements that are not objects are skipped without an error, in contrast to ReadKeys. The
// callback cannot report a failure, so records holding keys are read with explicit loops instead.
template <typename T, typename F>
void ReadObjects(const json::object& o, std::string_view name, std::vector<T>& out, F&& each) {
  if (const auto* a = k8s::kube::JSONArray(o, name)) {
    for (const auto& v : *a) {
      if (v.is_object()) out.push_back(each(v.get_object()));
    }
  }
}

// Entries whose value is not a string are dropped; a missing member gives an empty map.
std::map<std::string, std::string> ReadStringMap(const json::object& o, std::string_view name) {
  std::map<std::string, std::string> out;
  if (const auto* m = k8s::kube::JSONObject(o, name)) {
    for (const auto& kv : *m) {
      if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().get_string());
    }
  }
  return out;
}

std::vector<std::string> ReadErrors(const json::object& o) { return k8s::kube::JSONStrings(o, "errors"); }

// A macro because the return has to leave the calling function. It rebuilds the failure from the
// error, since a Status and a Result of a record are different types. The do-while makes it a
// single statement, so it needs a semicolon and works under an unbraced if.
#define MESH_TRY(expr)             \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return Failure(st_.error()); \
    }                              \
  } while (false)

// Name and namespace come from the record's body; the key it is stored under is parsed separately
// by ReadMap.
Result<Service> ReadService(const json::object& o) {
  Service s{.Name = Str(o, "name"), .Namespace = Str(o, "namespace")};
  s.Selector = ReadStringMap(o, "selector");
  s.Annotations = ReadStringMap(o, "annotations");
  ReadObjects(o, "ports", s.Ports, k8s::ServicePortFromJSON);
  s.ClusterIP = Str(o, "clusterIp");
  MESH_TRY(ReadKeys(o, "pods", s.Pods));
  MESH_TRY(ReadKeys(o, "trafficTargets", s.TrafficTargets));
  MESH_TRY(ReadKeys(o, "trafficSplits", s.TrafficSplits));
  MESH_TRY(ReadKeys(o, "backendOf", s.BackendOf));
  s.Errors = ReadErrors(o);
  return s;
}

Result<Pod> ReadPod(const json::object& o) {
  Pod p{.Name = Str(o, "name"), .Namespace = Str(o, "namespace"), .ServiceAccount = Str(o, "serviceAccount")};
  ReadObjects(o, "ownerReferences", p.OwnerReferences, k8s::OwnerReferenceFromJSON);
  ReadObjects(o, "containerPorts", p.ContainerPorts, k8s::ContainerPortFromJSON);
  p.IP = Str(o, "ip");
  MESH_TRY(ReadKeys(o, "sourceOf", p.SourceOf));
  MESH_TRY(ReadKeys(o, "destinationOf", p.DestinationOf));
  return p;
}

Result<ServiceTrafficTarget> ReadServiceTrafficTarget(const json::object& o) {
  ServiceTrafficTarget t{.Name = Str(o, "name"), .Namespace = Str(o, "namespace")};
  MESH_TRY(ReadKey(o, "service", t.Service));
  // Looped here rather than through ReadObjects because a bad pod key must fail the whole traffic
  // target, and MESH_TRY can only do that from this function's own body.
  if (const auto* a = k8s::kube::JSONArray(o, "sources")) {
    for (const auto& v : *a) {
      if (!v.is_object()) continue;
      const auto& so = v.get_object();
      ServiceTrafficTargetSource s{.ServiceAccount = Str(so, "serviceAccount"), .Namespace = Str(so, "namespace")};
      MESH_TRY(ReadKeys(so, "pods", s.Pods));
      t.Sources.push_back(std::move(s));
    }
  }
  if (const auto* d = k8s::kube::JSONObject(o, "destination")) {
    t.Destination.ServiceAccount = Str(*d, "serviceAccount");
    t.Destination.Namespace = Str(*d, "namespace");
    ReadObjects(*d, "ports", t.Destination.Ports, k8s::ServicePortFromJSON);
    MESH_TRY(ReadKeys(*d, "pods", t.Destination.Pods));
  }
  if (const auto* a = k8s::kube::JSONArray(o, "specs")) {
    for (const auto& v : *a) {
      if (!v.is_object()) continue;
      const auto& so = v.get_object();
      TrafficSpec spec;
      // A missing or non-object value leaves the optional unset, but an object that does not
      // decode fails the whole read. The same holds for tcpRoute below.
      if (auto it = so.find("httpRouteGroup"); it != so.end() && it->value().is_object()) {
        auto g = k8s::Decode<k8s::HTTPRouteGroup>(it->value());
        if (!g) return Failure(g.error());
        spec.HTTPRouteGroup = std::move(*g);
      }
      if (auto it = so.find("tcpRoute"); it != so.end() && it->value().is_object()) {
        auto r = k8s::Decode<k8s::TCPRoute>(it->value());
        if (!r) return Failure(r.error());
        spec.TCPRoute = std::move(*r);
      }
      ReadObjects(so, "httpMatches", spec.HTTPMatches, k8s::HTTPMatchFromJSON);
      t.Specs.push_back(std::move(spec));
    }
  }
  t.Errors = ReadErrors(o);
  return t;
}

Result<TrafficSplit> ReadTrafficSplit(const json::object& o) {
  TrafficSplit s{.Name = Str(o, "name"), .Namespace = Str(o, "namespace")};
  MESH_TRY(ReadKey(o, "service", s.Service));
  if (const auto* a = k8s::kube::JSONArray(o, "backends")) {
    for (const auto& v : *a) {
      if (!v.is_object()) continue;
      TrafficSplitBackend b{.Weight = k8s::kube::JSONInt(v.get_object(), "weight")};
      // A backend without a service member is kept, with an empty key.
      MESH_TRY(ReadKey(v.get_object(), "service", b.Service));
      s.Backends.push_back(std::move(b));
    }
  }
  MESH_TRY(ReadKeys(o, "incoming", s.Incoming));
  s.Errors = ReadErrors(o);
  return s;
}

// Shared by the four sections. A missing section leaves the map empty. Every member of a section
// that is present must have a valid key and an object as its value, or the whole section fails.
template <typename K, typename V, typename F>
Status ReadMap(const json::object& top, std::string_view name, std::map<K, V>& out, F&& read) {
  const auto* m = k8s::kube::JSONObject(top, name);
  if (m == nullptr) return Ok();
  for (const auto& kv : *m) {
    K key;
    // Member names arrive already without quotes, so they go to UnmarshalText; UnmarshalJSON would
    // cut off their first and last characters.
    if (auto st = key.UnmarshalText(kv.key()); !st) return st;
    // The message names section and key, for example "services: web@shop: not a JSON object".
    if (!kv.value().is_object()) return Failf("{}: {}: not a JSON object", name, std::string_view(kv.key()));
    auto value = read(kv.value().get_object());
    if (!value) return Failure(value.error());
    out.insert_or_assign(std::move(key), std::move(*value));
  }
  return Ok();
}

}  // namespace

// All four sections are written even when empty, as {} and not null, in this fixed order. The
// lambdas select the record's overload of ToJSON.
json::value ToJSON(const Topology& t) {
  json::object o;
  o["services"] = MapObject(t.Services, [](const Service& s) { return ToJSON(s); });
  o["pods"] = MapObject(t.Pods, [](const Pod& p) { return ToJSON(p); });
  o["serviceTrafficTargets"] =
      MapObject(t.ServiceTrafficTargets, [](const ServiceTrafficTarget& s) { return ToJSON(s); });
  o["trafficSplits"] = MapObject(t.TrafficSplits, [](const TrafficSplit& s) { return ToJSON(s); });
  return o;
}

std::string MarshalJSON(const Topology& t) { return json::serialize(ToJSON(t)); }

// Builds into a local topology, so a caller gets either all four sections or an error, not a
// partial result. Members with other names are ignored.
Result<Topology> TopologyFromJSON(const json::value& v) {
  if (!v.is_object()) return Failf("unable to unmarshal Topology: not a JSON object");
  const auto& o = v.get_object();
  Topology t;
  MESH_TRY(ReadMap(o, "services", t.Services, ReadService));
  MESH_TRY(ReadMap(o, "pods", t.Pods, ReadPod));
  MESH_TRY(ReadMap(o, "serviceTrafficTargets", t.ServiceTrafficTargets, ReadServiceTrafficTarget));
  MESH_TRY(ReadMap(o, "trafficSplits", t.TrafficSplits, ReadTrafficSplit));
  return t;
}

Result<Topology> UnmarshalJSON(std::string_view text) {
  boost::system::error_code ec;
  // This overload of parse reports bad input through the error code instead of throwing, so the
  // code must be checked before the value is used.
  auto v = json::parse(text, ec);
  if (ec) return Failf("unable to unmarshal Topology: {}", ec.message());
  return TopologyFromJSON(v);
}

}  // namespace mesh::topology
