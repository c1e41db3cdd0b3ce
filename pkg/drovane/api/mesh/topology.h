// What the mesh endpoints read of the mesh topology an ingress proxy last received: services,
// pods, traffic splits and service traffic targets keyed by their text keys ("name@namespace";
// a service traffic target by "<service key>:<traffic target key>"). The store that keeps the
// propagated topology implements Getter; the mesh tree sits above this one, so it hands the
// API this view (annotations already read into traffic type, scheme and middlewares).
//
//   class Store : public mesh::TopologyGetter { Topology Get() const override; };
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/pkg/config/dynamic/middlewares.h"

namespace ombrix::drovane::api::mesh {

struct Service {
  std::string Name{};
  std::string Namespace{};
  std::string TrafficType{};  // the traffic-type annotation, "" when absent
  std::string Scheme{};       // the scheme annotation, "" when absent
  // The middlewares the service's annotations define (empty when they are invalid).
  std::vector<::engine::config::dynamic::Middleware> Middlewares{};
  std::vector<std::string> Pods{};            // pod keys
  std::vector<std::string> TrafficTargets{};  // service traffic target keys
  std::vector<std::string> BackendOf{};       // keys of the traffic splits it is a backend of
  std::vector<std::string> TrafficSplits{};   // keys of the traffic splits it is the root of
  std::vector<std::string> Errors{};
};

struct Pod {
  std::string Name{};
  std::string Namespace{};
};

struct TrafficSplitBackend {
  std::int64_t Weight = 0;
  std::string Service{};  // service key
};

struct TrafficSplit {
  std::string Name{};
  std::string Namespace{};
  std::string Service{};  // root service key
  std::vector<TrafficSplitBackend> Backends{};
  std::vector<std::string> Incoming{};  // pod keys
  std::vector<std::string> Errors{};
};

struct ServiceTrafficTarget {
  std::vector<std::vector<std::string>> Sources{};  // per source, its pod keys
  std::vector<std::string> DestinationPods{};       // pod keys
  std::vector<std::string> Errors{};
};

struct Topology {
  std::map<std::string, Service> Services{};
  std::map<std::string, Pod> Pods{};
  std::map<std::string, ServiceTrafficTarget> ServiceTrafficTargets{};
  std::map<std::string, TrafficSplit> TrafficSplits{};
};

// Returns a copy of the current topology; safe to call from any thread.
class TopologyGetter {
 public:
  virtual ~TopologyGetter() = default;
  virtual Topology Get() const = 0;
};

}  // namespace ombrix::drovane::api::mesh
