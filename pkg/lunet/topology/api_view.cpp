/*
 * Flattens the mesh topology into the plain text form that the cluster API serves. ToAPITopology
 * walks the four maps of the topology, turns each key into text and copies the fields that the API
 * shows, while services take an extra step that reads their annotations. References between
 * objects stay references: keys are converted but not looked up, so one that points at nothing
 * still appears.
 */
#include "pkg/lunet/topology/api_view.h"

#include "mesh/pkg/annotations/annotations.h"

namespace ombrix::lunet::topology {

namespace api = drovane::api::mesh;

namespace {

// Works for each key type with a String() method and keeps the order and any duplicates.
template <typename K>
std::vector<std::string> keyTexts(const std::vector<K>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.String());
  return out;
}

api::Service apiService(const ::mesh::topology::Service& s) {
  api::Service out{.Name = s.Name,
                   .Namespace = s.Namespace,
                   .Pods = keyTexts(s.Pods),
                   .TrafficTargets = keyTexts(s.TrafficTargets),
                   .BackendOf = keyTexts(s.BackendOf),
                   .TrafficSplits = keyTexts(s.TrafficSplits),
                   .Errors = s.Errors};
  // The API shows what the traffic-type and scheme annotations say, a value that the mesh
  // refuses included (its error is the topology's to report); absent ones stay empty, and the
  // API shows the defaults for them.
  const auto annotation = [&](std::string_view name) -> std::string {
    // The lookup uses the full name, prefix included: "scheme" is searched as
    // "mesh.ombrix.io/scheme".
    auto it = s.Annotations.find(std::string(::mesh::annotations::kPrefix) + std::string(name));
    return it == s.Annotations.end() ? std::string() : it->second;
  };
  out.TrafficType = annotation("traffic-type");
  out.Scheme = annotation("scheme");
  // A failed build skips the block and leaves Middlewares empty, so one bad annotation hides the
  // valid ones too. The names are dropped, and the values can be moved because the map belongs to
  // this call.
  if (auto middlewares = ::mesh::annotations::BuildMiddlewares(s.Annotations)) {
    for (auto& [name, m] : *middlewares) out.Middlewares.push_back(std::move(m));
  }
  return out;
}

}  // namespace

api::Topology ToAPITopology(const Topology& t) {
  api::Topology out;
  for (const auto& [key, s] : t.Services) out.Services.emplace(key.String(), apiService(s));
  // Only the name and namespace are passed on; a pod's IP doesn't reach the API.
  for (const auto& [key, p] : t.Pods)
    out.Pods.emplace(key.String(), api::Pod{.Name = p.Name, .Namespace = p.Namespace});
  for (const auto& [key, stt] : t.ServiceTrafficTargets) {
    api::ServiceTrafficTarget target{.DestinationPods = keyTexts(stt.Destination.Pods), .Errors = stt.Errors};
    // Each source gets its own list, so a source without pods still shows as an empty entry.
    for (const auto& source : stt.Sources) target.Sources.push_back(keyTexts(source.Pods));
    out.ServiceTrafficTargets.emplace(key.String(), std::move(target));
  }
  for (const auto& [key, ts] : t.TrafficSplits) {
    api::TrafficSplit split{.Name = ts.Name,
                            .Namespace = ts.Namespace,
                            .Service = ts.Service.String(),
                            .Incoming = keyTexts(ts.Incoming),
                            .Errors = ts.Errors};
    // Backends keep their order, with each weight beside its own service.
    for (const auto& b : ts.Backends) split.Backends.push_back({.Weight = b.Weight, .Service = b.Service.String()});
    out.TrafficSplits.emplace(key.String(), std::move(split));
  }
  return out;
}

}  // namespace ombrix::lunet::topology
