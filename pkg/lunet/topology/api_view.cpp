#include "pkg/lunet/topology/api_view.h"

#include "mesh/pkg/annotations/annotations.h"

namespace ombrix::lunet::topology {

namespace api = drovane::api::mesh;

namespace {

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
  if (auto t = ::mesh::annotations::GetTrafficType("", s.Annotations)) out.TrafficType = *t;
  // The scheme reads "http" when absent; the API shows only what the annotation says.
  if (s.Annotations.contains(std::string(::mesh::annotations::kPrefix) + "scheme")) {
    if (auto scheme = ::mesh::annotations::GetScheme(s.Annotations)) out.Scheme = *scheme;
  }
  if (auto middlewares = ::mesh::annotations::BuildMiddlewares(s.Annotations)) {
    for (auto& [name, m] : *middlewares) out.Middlewares.push_back(std::move(m));
  }
  return out;
}

}  // namespace

api::Topology ToAPITopology(const Topology& t) {
  api::Topology out;
  for (const auto& [key, s] : t.Services) out.Services.emplace(key.String(), apiService(s));
  for (const auto& [key, p] : t.Pods)
    out.Pods.emplace(key.String(), api::Pod{.Name = p.Name, .Namespace = p.Namespace});
  for (const auto& [key, stt] : t.ServiceTrafficTargets) {
    api::ServiceTrafficTarget target{.DestinationPods = keyTexts(stt.Destination.Pods), .Errors = stt.Errors};
    for (const auto& source : stt.Sources) target.Sources.push_back(keyTexts(source.Pods));
    out.ServiceTrafficTargets.emplace(key.String(), std::move(target));
  }
  for (const auto& [key, ts] : t.TrafficSplits) {
    api::TrafficSplit split{.Name = ts.Name,
                            .Namespace = ts.Namespace,
                            .Service = ts.Service.String(),
                            .Incoming = keyTexts(ts.Incoming),
                            .Errors = ts.Errors};
    for (const auto& b : ts.Backends) split.Backends.push_back({.Weight = b.Weight, .Service = b.Service.String()});
    out.TrafficSplits.emplace(key.String(), std::move(split));
  }
  return out;
}

}  // namespace ombrix::lunet::topology
