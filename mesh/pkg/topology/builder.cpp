/*
 * Turns the listed Kubernetes objects into one Topology. TopologyBuild first lists and filters
 * them into the maps of resources, then fills the topology in a fixed order: services, traffic
 * splits, traffic targets, and last the incoming pods of the attached splits, which IncomingWalker
 * finds by walking from a split through its backends. Later steps look up by Key what earlier
 * steps stored, so the order matters. A failed list ends the build with an error, while a problem
 * with a single split or target is stored on that entry and logged, and the build goes on.
 */
#include "mesh/pkg/topology/builder.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace mesh::topology {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::NewError;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Wrapf;

namespace {

// Points to const, so the index shares the listed objects without being able to change them.
template <typename T>
using Ptr = std::shared_ptr<const T>;

// The index of one build.
struct resources {
  std::map<Key, Ptr<k8s::Service>> Services;
  std::map<Key, Ptr<k8s::TrafficTarget>> TrafficTargets;
  std::map<Key, Ptr<k8s::TrafficSplit>> TrafficSplits;
  std::map<Key, Ptr<k8s::HTTPRouteGroup>> HTTPRouteGroups;
  std::map<Key, Ptr<k8s::TCPRoute>> TCPRoutes;
  // Keyed by the name and namespace of the Endpoints object; evaluateService looks it up under the
  // Service's own key.
  std::map<Key, std::vector<Ptr<k8s::Pod>>> PodsBySvc;
  // Keyed by account name and pod namespace. It also holds pods behind no service, because a
  // traffic source needs no endpoints.
  std::map<Key, std::vector<Ptr<k8s::Pod>>> PodsByServiceAccounts;
  // The outer key is the account, the inner key the service. With pod web-1 of account web behind
  // web and web-admin, the entry web@shop holds two services, and a traffic target for that
  // account is applied to both.
  std::map<Key, std::map<Key, std::vector<Ptr<k8s::Pod>>>> PodsBySvcBySa;
};

template <typename T>
Key KeyOf(const T& obj) {
  // Name first, then namespace; swapped, the lookups would miss.
  return Key{obj.Metadata.Name, obj.Metadata.Namespace};
}

template <typename T>
bool Ignored(const k8s::ResourceFilter& filter, const Ptr<T>& obj) {
  // The filter gets the object itself only for a Service; for the other types it gets the metadata
  // alone.
  if constexpr (std::is_same_v<T, k8s::Service>) {
    return filter.IsIgnored(obj->Metadata, obj.get());
  } else {
    return filter.IsIgnored(obj->Metadata, nullptr);
  }
}

template <typename T>
Result<std::vector<Ptr<T>>> ListAll(const kube::Lister<T>& lister, std::string_view what) {
  auto list = lister.List(kube::Selector());
  if (!list) return Failure(Wrapf(list.error(), "unable to list {}: {}", what, list.error().What()));
  return std::move(*list);
}

template <typename T>
void Index(const k8s::ResourceFilter& filter, const std::vector<Ptr<T>>& list, std::map<Key, Ptr<T>>& out) {
  for (const auto& obj : list) {
    // An ignored object does not enter the index, so later lookups treat it as missing. If two
    // listed objects have the same key, the later one stays.
    if (!Ignored(filter, obj)) out[KeyOf(*obj)] = obj;
  }
}

// The split's incoming-pod walk of one build.
class IncomingWalker {
 public:
  // Keeps a reference, so the topology must outlive the walker and must already have its splits
  // and traffic targets attached.
  explicit IncomingWalker(const Topology& t) : t_(t) {}

  // The key must be in the topology's TrafficSplits, since the walk reads it with at(), which
  // throws for a missing key. Each call starts with an empty visited set, so one walk leaves
  // nothing behind for the next.
  Result<std::vector<Key>> ForSplit(const Key& split_key) const {
    std::set<Key> visited;
    return ForSplitShared(split_key, visited);
  }

 private:
  // Gives the incoming pods of one service. Without a split they are the source pods of its
  // traffic targets, joined in order and with repeats; with a split they come from the split's
  // backends through ForSplitShared, which calls back here for each backend.
  Result<std::vector<Key>> ForService(const Key& service_key, std::set<Key>& visited) const {
    auto it = t_.Services.find(service_key);
    if (it == t_.Services.end()) return Failf("unable to find Service {:?}", service_key);
    const auto& svc = it->second;
    if (svc.TrafficSplits.empty()) {
      std::vector<Key> pods;
      for (const auto& tt_key : svc.TrafficTargets) {
        auto tt = t_.ServiceTrafficTargets.find(tt_key);
        if (tt == t_.ServiceTrafficTargets.end()) return Failf("unable to find TrafficTarget {:?}", tt_key);
        for (const auto& source : tt->second.Sources) pods.insert(pods.end(), source.Pods.begin(), source.Pods.end());
      }
      return pods;
    }
    // Unset means that no split has been read yet. That differs from an empty list: an unset
    // result takes the next list whole, an empty one stays empty.
    std::optional<std::vector<Key>> result;
    for (const auto& split_key : svc.TrafficSplits) {
      if (!t_.TrafficSplits.contains(split_key)) return Failf("unable to find TrafficSplit {:?}", split_key);
      auto pods = ForSplitShared(split_key, visited);
      if (!pods) return pods;
      Combine(result, *pods);
      // An empty intersection cannot grow again, so the remaining splits are not walked and errors
      // behind them do not show.
      if (result->empty()) return *result;
    }
    return result.value_or(std::vector<Key>{});
  }

  // The split's walk adds to the caller's visited set; each backend walks with a copy, so the
  // branches of one split do not see each other's visits.
  Result<std::vector<Key>> ForSplitShared(const Key& split_key, std::set<Key>& visited) const {
    const auto& split = t_.TrafficSplits.at(split_key);
    // Meeting a split already on the current path means that its backends lead back to it. With x
    // from blue to green and y from green to blue, the walk of x goes x, green, y, blue and meets
    // x again. Without this check the two functions would call each other without end.
    if (visited.contains(split_key)) {
      return Failf("circular reference detected on TrafficSplit {:?} in Service {:?}", split_key, split.Service);
    }
    visited.insert(split_key);
    std::optional<std::vector<Key>> result;
    for (const auto& backend : split.Backends) {
      // If outer lists blue twice and blue has the split inner, both copies start as {outer}. A
      // shared set would hold inner after the first backend, and the second would be reported as a
      // loop.
      std::set<Key> copy = visited;
      auto pods = ForService(backend.Service, copy);
      if (!pods) return pods;
      Combine(result, *pods);
      if (result->empty()) return *result;
    }
    // A split without backends has no list to take and gives no pods.
    return result.value_or(std::vector<Key>{});
  }

  // The first list is taken as it is; after that only the result's entries that the next list
  // also holds stay, in the result's order and with its repeats.
  static void Combine(std::optional<std::vector<Key>>& result, const std::vector<Key>& pods) {
    if (!result) {
      result = pods;
      return;
    }
    // For {c, a, b, a} and {a, c} the result is {c, a, a}: b goes and both entries of a stay.
    std::set<Key> other(pods.begin(), pods.end());
    std::erase_if(*result, [&](const Key& k) { return !other.contains(k); });
  }

  const Topology& t_;
};

class TopologyBuild {
 public:
  TopologyBuild(const Builder& b, const k8s::ResourceFilter& filter) : b_(b), filter_(filter) {}

  // Runs once per object, since the topology is moved out at the end. Splits need the services for
  // their roots and backends; targets follow the splits because a service that is the root of a
  // split takes no targets; the incoming pods come last because they are read from the targets'
  // sources.
  Result<Topology> Run() {
    if (auto st = loadResources(); !st)
      return Failure(Wrapf(st.error(), "unable to load resources: {}", st.error().What()));
    for (const auto& [key, svc] : res_.Services) evaluateService(key, *svc);
    for (const auto& [key, split] : res_.TrafficSplits) evaluateTrafficSplit(key, *split);
    for (const auto& [key, tt] : res_.TrafficTargets) evaluateTrafficTarget(key, *tt);
    populateTrafficSplitsAuthorizedIncomingTraffic();
    return std::move(t_);
  }

 private:
  // Any failed list stops the build, so a topology is never built from only part of the lists.
  platform::core::Status loadResources() {
    auto services = ListAll(b_.serviceLister, "Services");
    if (!services) return Failure(Wrapf(services.error(), "unable to load Services: {}", services.error().What()));
    Index(filter_, *services, res_.Services);
    auto pods = ListAll(b_.podLister, "Pods");
    if (!pods) return Failure(pods.error());
    auto endpoints = ListAll(b_.endpointsLister, "Endpoints");
    if (!endpoints) return Failure(endpoints.error());
    auto splits = ListAll(b_.trafficSplitLister, "TrafficSplits");
    if (!splits) return Failure(splits.error());
    std::vector<Ptr<k8s::HTTPRouteGroup>> groups;
    // An unset lister leaves its list empty, and so its map in res_; the same holds for the two
    // optional listers below.
    if (b_.httpRouteGroupLister) {
      auto list = ListAll(*b_.httpRouteGroupLister, "HTTPRouteGroups");
      if (!list) return Failure(list.error());
      groups = std::move(*list);
    }
    std::vector<Ptr<k8s::TCPRoute>> routes;
    if (b_.tcpRoutesLister) {
      auto list = ListAll(*b_.tcpRoutesLister, "TCPRouteGroups");
      if (!list) return Failure(list.error());
      routes = std::move(*list);
    }
    std::vector<Ptr<k8s::TrafficTarget>> targets;
    if (b_.trafficTargetLister) {
      auto list = ListAll(*b_.trafficTargetLister, "TrafficTargets");
      if (!list) return Failure(list.error());
      targets = std::move(*list);
    }
    Index(filter_, groups, res_.HTTPRouteGroups);
    Index(filter_, routes, res_.TCPRoutes);
    for (const auto& tt : targets) {
      if (Ignored(filter_, tt)) continue;
      if (tt->Destination.Namespace.empty()) {
        // Without a namespace the destination is in the traffic target's own; the cached
        // object stays as it is.
        auto copy = std::make_shared<k8s::TrafficTarget>(*tt);
        // Only the destination is completed this way; the sources keep the namespace they came
        // with, even an empty one.
        copy->Destination.Namespace = tt->Metadata.Namespace;
        res_.TrafficTargets[KeyOf(*tt)] = std::move(copy);
      } else {
        res_.TrafficTargets[KeyOf(*tt)] = tt;
      }
    }
    Index(filter_, *splits, res_.TrafficSplits);
    indexPods(*pods, *endpoints);
    return Ok();
  }

  // Pods go first, because an endpoints address gives only the name and namespace of its pod, and
  // by_key turns these into the object.
  void indexPods(const std::vector<Ptr<k8s::Pod>>& pods, const std::vector<Ptr<k8s::Endpoints>>& endpoints) {
    std::map<Key, Ptr<k8s::Pod>> by_key;
    for (const auto& pod : pods) {
      // A pod left out here is also left out of the services below, even when their endpoints name
      // it.
      if (Ignored(filter_, pod)) continue;
      by_key[KeyOf(*pod)] = pod;
      res_.PodsByServiceAccounts[Key{pod->ServiceAccountName, pod->Metadata.Namespace}].push_back(pod);
    }
    for (const auto& ep : endpoints) {
      if (Ignored(filter_, ep)) continue;
      const Key svc_key = KeyOf(*ep);
      // One set per Endpoints object: a pod in two subsets of web counts once there, but can still
      // count for web-admin.
      std::set<Key> seen;
      for (const auto& subset : ep->Subsets) {
        for (const auto& address : subset.Addresses) {
          // An address without a reference, or with one to a pod not in by_key, is passed over
          // without an error.
          if (!address.TargetRef) continue;
          Key pod_key{address.TargetRef->Name, address.TargetRef->Namespace};
          if (seen.contains(pod_key)) continue;
          auto pod = by_key.find(pod_key);
          if (pod == by_key.end()) continue;
          // A pod uses a service account of its own namespace, so the pod's namespace completes
          // the account's key.
          res_.PodsBySvcBySa[Key{pod->second->ServiceAccountName, pod->second->Metadata.Namespace}][svc_key].push_back(
              pod->second);
          res_.PodsBySvc[svc_key].push_back(pod->second);
          seen.insert(pod_key);
        }
      }
    }
  }

  Key getOrCreatePod(const k8s::Pod& pod) {
    Key key = KeyOf(pod);
    // An existing entry is left alone, because SourceOf and DestinationOf gather on it over
    // several traffic targets and a fresh Pod would drop them.
    if (!t_.Pods.contains(key)) {
      t_.Pods[key] = Pod{.Name = pod.Metadata.Name,
                         .Namespace = pod.Metadata.Namespace,
                         .ServiceAccount = pod.ServiceAccountName,
                         .OwnerReferences = pod.OwnerReferences,
                         .ContainerPorts = pod.ContainerPorts,
                         .IP = pod.PodIP};
    }
    return key;
  }

  void evaluateService(const Key& key, const k8s::Service& svc) {
    std::vector<Key> pods;
    // Pods without an IP are kept here, unlike in the sources and destinations of traffic targets.
    // A service without matching endpoints gets an empty list.
    if (auto it = res_.PodsBySvc.find(key); it != res_.PodsBySvc.end()) {
      for (const auto& pod : it->second) pods.push_back(getOrCreatePod(*pod));
    }
    t_.Services[key] = Service{.Name = svc.Metadata.Name,
                               .Namespace = svc.Metadata.Namespace,
                               .Selector = svc.Spec.Selector,
                               .Annotations = svc.Metadata.Annotations,
                               .Ports = svc.Spec.Ports,
                               .ClusterIP = svc.Spec.ClusterIP,
                               .Pods = std::move(pods)};
  }

  // ---- traffic targets ----

  void evaluateTrafficTarget(const Key& tt_key, const k8s::TrafficTarget& tt) {
    // Built once and copied into the entry of each service. This comes before the early return, so
    // source pods enter the topology even if the destination account has no pods.
    auto sources = buildTrafficTargetSources(tt);
    auto by_svc = res_.PodsBySvcBySa.find(Key{tt.Destination.Name, tt.Destination.Namespace});
    if (by_svc == res_.PodsBySvcBySa.end()) return;
    for (const auto& [svc_key, pods] : by_svc->second) {
      ServiceTrafficTargetKey stt_key{svc_key, tt_key};
      ServiceTrafficTarget stt{
          .Service = svc_key, .Name = tt.Metadata.Name, .Namespace = tt.Metadata.Namespace, .Sources = sources};
      auto svc = t_.Services.find(svc_key);
      // Checked before the entry is stored, so the root of a split gets neither entry nor error,
      // only the warning.
      if (svc != t_.Services.end() && !svc->second.TrafficSplits.empty()) {
        b_.logger.Warnf(
            "Service {:?} already has a TrafficSplit attached, TrafficTarget {:?} will not be evaluated on this "
            "service",
            svc_key, tt_key);
        continue;
      }
      // Stored before the checks below, so that a failing entry stays in the topology with its
      // error.
      auto& stored = t_.ServiceTrafficTargets[stt_key] = std::move(stt);
      // Endpoints can belong to a service that is not in the topology, for example when the filter
      // ignored the Service but not its Endpoints.
      if (svc == t_.Services.end()) {
        fail(stored, tt_key, NewError("unable to find Service {:?}", svc_key));
        continue;
      }
      auto specs = buildTrafficTargetSpecs(tt);
      if (!specs) {
        fail(stored, tt_key, Wrapf(specs.error(), "unable to build spec: {}", specs.error().What()));
        continue;
      }
      stored.Specs = std::move(*specs);
      auto dest = buildTrafficTargetDestination(tt_key, tt, svc->second, pods);
      // Assigned even with a port error; the entry then has its destination pods but no ports.
      stored.Destination = std::move(dest.first);
      if (dest.second) {
        fail(stored, tt_key, *dest.second);
        continue;
      }
      // Reached only without an error, so IncomingWalker and the pods' SourceOf and DestinationOf
      // see just the entries that passed.
      svc->second.TrafficTargets.push_back(stt_key);
      addSourceAndDestinationToPods(stored, stt_key);
    }
  }

  // Does not end the evaluation; the caller must leave the current service itself.
  void fail(ServiceTrafficTarget& stt, const Key& tt_key, const Error& err) {
    stt.AddError(err);
    b_.logger.Errorf("Error building topology for TrafficTarget {:?}: {}", tt_key, err.What());
  }

  // Gives one source per subject, in order. A subject that matches no pods still gets its entry,
  // with an empty list, and pods without an IP are left out.
  std::vector<ServiceTrafficTargetSource> buildTrafficTargetSources(const k8s::TrafficTarget& tt) {
    std::vector<ServiceTrafficTargetSource> out;
    for (const auto& subject : tt.Sources) {
      ServiceTrafficTargetSource source{.ServiceAccount = subject.Name, .Namespace = subject.Namespace};
      if (auto it = res_.PodsByServiceAccounts.find(Key{subject.Name, subject.Namespace});
          it != res_.PodsByServiceAccounts.end()) {
        for (const auto& pod : it->second) {
          if (!pod->PodIP.empty()) source.Pods.push_back(getOrCreatePod(*pod));
        }
      }
      out.push_back(std::move(source));
    }
    return out;
  }

  // Stops at the first error, and then no spec is returned. Routes are looked up in the traffic
  // target's own namespace.
  Result<std::vector<TrafficSpec>> buildTrafficTargetSpecs(const k8s::TrafficTarget& tt) {
    std::vector<TrafficSpec> out;
    for (const auto& spec : tt.Specs) {
      Key key{spec.Name, tt.Metadata.Namespace};
      if (spec.Kind == "HTTPRouteGroup") {
        auto group = res_.HTTPRouteGroups.find(key);
        if (group == res_.HTTPRouteGroups.end()) return Failf("unable to find HTTPRouteGroup {:?}", key);
        TrafficSpec ts{.HTTPRouteGroup = *group->second};
        // Without match names the whole group applies.
        if (spec.Matches.empty()) {
          ts.HTTPMatches = group->second->Matches;
        } else {
          for (const auto& name : spec.Matches) {
            const auto& matches = group->second->Matches;
            // Names are taken in the listed order, each giving the first match of that name, so
            // {api, api} gives two entries.
            auto m = std::find_if(matches.begin(), matches.end(), [&](const auto& x) { return x.Name == name; });
            if (m == matches.end()) return Failf("unable to find match {:?} in HTTPRouteGroup {:?}", name, key);
            ts.HTTPMatches.push_back(*m);
          }
        }
        out.push_back(std::move(ts));
      } else if (spec.Kind == "TCPRoute") {
        auto route = res_.TCPRoutes.find(key);
        if (route == res_.TCPRoutes.end()) return Failf("unable to find TCPRoute {:?}", key);
        out.push_back(TrafficSpec{.TCPRoute = *route->second});
      } else {
        return Failf("unknown spec type: {:?}", spec.Kind);
      }
    }
    return out;
  }

  // The destination, and the port error when its ports could not be found.
  std::pair<ServiceTrafficTargetDestination, std::optional<Error>> buildTrafficTargetDestination(
      const Key& tt_key, const k8s::TrafficTarget& tt, const Service& svc, const std::vector<Ptr<k8s::Pod>>& pods) {
    ServiceTrafficTargetDestination dest{.ServiceAccount = tt.Destination.Name, .Namespace = tt.Destination.Namespace};
    for (const auto& pod : pods) {
      if (!pod->PodIP.empty()) dest.Pods.push_back(getOrCreatePod(*pod));
    }
    auto ports = getTrafficTargetDestinationPorts(tt_key, tt, svc);
    if (!ports) {
      return {std::move(dest), Wrapf(ports.error(), "unable to find destination ports on Service {:?}: {}",
                                     Key{svc.Name, svc.Namespace}, ports.error().What())};
    }
    dest.Ports = std::move(*ports);
    return {std::move(dest), std::nullopt};
  }

  // The port is compared with the target ports, not the service ports. For a service with 80:8080,
  // "8080" returns the entry for port 80 and "80" is refused; an empty port returns all the
  // service's ports.
  static Result<std::vector<k8s::ServicePort>> getTrafficTargetDestinationPorts(const Key& tt_key,
                                                                                const k8s::TrafficTarget& tt,
                                                                                const Service& svc) {
    const std::string& text = tt.Destination.Port;
    if (text.empty()) return svc.Ports;
    int32_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // from_chars stops at the first character that does not fit, so the end is checked too: "80x"
    // parses as 80 but is refused. A number beyond int32_t, such as 2147483648, gives the out of
    // range text.
    if (ec != std::errc() || end != text.data() + text.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Failf("destination port of TrafficTarget {:?} is not a valid port: strconv.ParseInt: parsing {:?}: {}",
                   tt_key, text, why);
    }
    for (const auto& p : svc.Ports) {
      // A named target port is not resolved; it is compared as 0. The first port that matches is
      // returned alone, even if others share its target.
      const int32_t target = p.TargetPort.IsString ? 0 : p.TargetPort.IntVal;
      if (target == port) return std::vector<k8s::ServicePort>{p};
    }
    return Failf("destination port {} of TrafficTarget {:?} is not exposed by the service", port, tt_key);
  }

  // Adds the key once per listing, so a pod that appears under two sources gets it twice. The
  // entry must already hold its sources and destination.
  void addSourceAndDestinationToPods(const ServiceTrafficTarget& stt, const ServiceTrafficTargetKey& key) {
    for (const auto& source : stt.Sources) {
      for (const auto& pod_key : source.Pods) {
        if (auto pod = t_.Pods.find(pod_key); pod != t_.Pods.end()) pod->second.SourceOf.push_back(key);
      }
    }
    for (const auto& pod_key : stt.Destination.Pods) {
      if (auto pod = t_.Pods.find(pod_key); pod != t_.Pods.end()) pod->second.DestinationOf.push_back(key);
    }
  }

  // ---- traffic splits ----

  void evaluateTrafficSplit(const Key& split_key, const k8s::TrafficSplit& split) {
    // The root and the backends are both looked up in the split's own namespace.
    Key root_key{split.Service, split.Metadata.Namespace};
    TrafficSplit ts{.Name = split.Metadata.Name, .Namespace = split.Metadata.Namespace, .Service = root_key};
    auto root = t_.Services.find(root_key);
    // The first split attached to a root keeps it. A later one is dropped before it is stored, so
    // the topology does not hold it.
    if (root != t_.Services.end() && !root->second.TrafficSplits.empty()) {
      b_.logger.Warnf("Service {:?} already has a TrafficSplit attached, TrafficSplit {:?} will not be evaluated",
                      root_key, split_key);
      return;
    }
    auto& stored = t_.TrafficSplits[split_key] = std::move(ts);
    if (root == t_.Services.end()) {
      auto err = NewError("unable to find root Service {:?}", root_key);
      stored.AddError(err);
      b_.logger.Errorf("Error building topology for TrafficSplit {:?}: {}", split_key, err.What());
      return;
    }
    for (const auto& backend : split.Backends) {
      Key backend_key{backend.Service, split.Metadata.Namespace};
      auto svc = t_.Services.find(backend_key);
      // A backend with an error is left out while the others go on, so a split can end up with
      // only some of its backends.
      if (svc == t_.Services.end()) {
        auto err = NewError("unable to find backend Service {:?}", backend_key);
        stored.AddError(err);
        b_.logger.Errorf("Error building topology for TrafficSplit {:?}: {}", split_key, err.What());
        continue;
      }
      if (auto st = validateServiceAndBackendPorts(root->second, svc->second); !st) {
        stored.AddError(st.error());
        b_.logger.Errorf(
            "Error building topology for TrafficSplit {:?}: backend {:?} and service {:?} ports mismatch: {}",
            split_key, backend_key, root_key, st.error().What());
        continue;
      }
      stored.Backends.push_back(TrafficSplitBackend{.Weight = backend.Weight, .Service = backend_key});
      svc->second.BackendOf.push_back(split_key);
    }
    // Attached even if some or all backends failed. From here on the root counts as taken, both
    // for later splits and for traffic targets.
    root->second.TrafficSplits.push_back(split_key);
  }

  static platform::core::Status validateServiceAndBackendPorts(const Service& root, const Service& backend) {
    // Only port numbers count; extra backend ports and differing target ports do not matter. A
    // root with 80 accepts a backend with 80 and 81 but not one with only 81, and a root without
    // ports accepts any.
    for (const auto& p : root.Ports) {
      bool found =
          std::any_of(backend.Ports.begin(), backend.Ports.end(), [&](const auto& b) { return b.Port == p.Port; });
      if (!found) return Failf("port {} must be exposed", p.Port);
    }
    return Ok();
  }

  void populateTrafficSplitsAuthorizedIncomingTraffic() {
    std::vector<std::pair<Key, Key>> loop_causing;  // service, split
    // Writing Incoming during the loop does not disturb the walks, since the walker does not read
    // it.
    IncomingWalker walker(t_);
    for (const auto& [svc_key, svc] : t_.Services) {
      for (const auto& split_key : svc.TrafficSplits) {
        auto split = t_.TrafficSplits.find(split_key);
        if (split == t_.TrafficSplits.end()) {
          b_.logger.Errorf("Unable to find TrafficSplit {:?}", split_key);
          continue;
        }
        auto pods = walker.ForSplit(split_key);
        if (!pods) {
          // Holds any split whose walk failed, so also one that leads into a loop without being
          // part of it.
          loop_causing.emplace_back(svc_key, split_key);
          auto err = Wrapf(pods.error(), "unable to get incoming pods: {}", pods.error().What());
          split->second.AddError(err);
          b_.logger.Errorf("Error building topology for TrafficSplit {:?}: {}", split_key, err.What());
          continue;
        }
        split->second.Incoming = std::move(*pods);
      }
    }
    // Detached only now, so the walks above still passed through loop-causing splits.
    for (const auto& [svc_key, split_key] : loop_causing) {
      auto& splits = t_.Services.at(svc_key).TrafficSplits;
      if (auto it = std::find(splits.begin(), splits.end(), split_key); it != splits.end()) splits.erase(it);
    }
  }

  const Builder& b_;
  const k8s::ResourceFilter& filter_;
  resources res_;
  Topology t_;
};

}  // namespace

// The temporary lives until Run has returned, and nothing of its index stays for the next call.
Result<Topology> Builder::Build(const k8s::ResourceFilter& filter) const { return TopologyBuild(*this, filter).Run(); }

}  // namespace mesh::topology
