/*
 * Turns a topology of services, pods, traffic targets and traffic splits into the proxy's routers,
 * services and middlewares. Each BuildConfig call creates a Build, which starts from the base
 * configuration and then goes through the services one by one. A service's annotations give the
 * traffic type and scheme; next come its plain routers or, in ACL mode, those of its traffic
 * targets, and last its splits. That order matters, because TCP and UDP splits replace entries
 * made earlier under the same name. Errors are logged and recorded on the topology's own records,
 * and the build goes on with the next item.
 */
#include "mesh/pkg/provider/provider.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace mesh::provider {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::NewError;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
using platform::core::Wrapf;
using topology::Key;

namespace {

// Matches requests that carry a non-empty X-Forwarded-For header, which is how the rules for
// indirect traffic tell it from direct traffic.
constexpr std::string_view kForwardedHeaderMatcher = "HeadersRegexp(`X-Forwarded-For`, `.+`)";
// Accepts any server name, so the entry point alone decides which TCP router takes a connection.
constexpr std::string_view kTCPRule = "HostSNI(`*`)";
constexpr std::string_view kBlockAllMiddleware = "block-all-middleware";
constexpr std::string_view kBlockAllService = "block-all-service";

// Counts matches that do not overlap, since the search resumes behind each one. The needle must
// not be empty, or the position would not advance.
std::size_t CountOf(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// A service web in namespace shop gives Host(`web.shop.lunet`) || Host(`<cluster IP>`). The rule
// holds a top-level ||, so callers put it in brackets before joining it with &&, which binds
// tighter.
std::string buildServiceHostRule(const topology::Service& svc) {
  return fmt::format("Host(`{}.{}.lunet`) || Host(`{}`)", svc.Name, svc.Namespace, svc.ClusterIP);
}

std::string Address(const std::string& ip, int32_t port) {
  return platform::core::JoinHostPort(ip, std::to_string(port));
}

// An empty list gives an empty string, which the rule builders below read as "no condition".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string TargetPortText(const k8s::ServicePort& p) { return p.TargetPort.String(); }

// IPWhiteList has to be created before its range can be filled. With no IPStrategy set here, the
// list applies to the address of the connection; IndirectMiddlewares adds a strategy for forwarded
// requests.
dynamic::Middleware AllowList(std::vector<std::string> ips) {
  dynamic::Middleware m;
  m.IPWhiteList.emplace();
  m.IPWhiteList->SourceRange = engine::types::List<std::string>(std::move(ips));
  return m;
}

// One leading slash is removed because the template writes its own: the regex /api/.* becomes
// PathPrefix(`/{path:api/.*}`). The doubled braces are fmt's way to write a single one. An empty
// regex gives no filter.
std::string appendPathFilter(const k8s::HTTPMatch& m) {
  if (m.PathRegex.empty()) return {};
  std::string_view path = m.PathRegex;
  if (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("PathPrefix(`/{{path:{}}}`)", path);
}

// A "*" anywhere in the list admits all methods, so no filter is written, just as for an empty
// list.
std::string appendMethodFilter(const k8s::HTTPMatch& m) {
  if (m.Methods.empty()) return {};
  if (std::find(m.Methods.begin(), m.Methods.end(), "*") != m.Methods.end()) return {};
  // The separator closes one pair of backquotes and opens the next, and the template supplies the
  // outer two: GET and POST give Method(`GET`,`POST`).
  return fmt::format("Method(`{}`)", Join(m.Methods, "`,`"));
}

// Joins the conditions of one match with && and the matches with ||. A match on /api with GET and
// another on /health alone give (PathPrefix(`/{path:api}`) && Method(`GET`)) ||
// PathPrefix(`/{path:health}`). When no match yields a filter the result is empty, and the callers
// then use the host rule without it.
std::string buildTrafficTargetRule(const topology::ServiceTrafficTarget& tt) {
  std::vector<std::string> alternatives;
  for (const auto& spec : tt.Specs) {
    for (const auto& match : spec.HTTPMatches) {
      std::vector<std::string> filters;
      if (auto p = appendPathFilter(match); !p.empty()) filters.push_back(std::move(p));
      if (auto m = appendMethodFilter(match); !m.empty()) filters.push_back(std::move(m));
      if (filters.empty()) continue;
      std::string joined = Join(filters, " && ");
      alternatives.push_back(filters.size() == 2 ? "(" + joined + ")" : joined);
    }
  }
  return Join(alternatives, " || ");
}

// Both parts are bracketed because each may contain ||; without the brackets the && would bind to
// just one of the alternatives.
std::string buildHTTPRuleFromTrafficTarget(const topology::ServiceTrafficTarget& tt, const std::string& host_rule) {
  auto rule = buildTrafficTargetRule(tt);
  if (rule.empty()) return host_rule;
  return fmt::format("({}) && ({})", host_rule, rule);
}

// The direct rule with the forwarded-header condition added. The host rule is bracketed in both
// forms, so the header is required for the host name as well as for the cluster IP.
std::string buildHTTPRuleFromTrafficTargetIndirect(const topology::ServiceTrafficTarget& tt,
                                                   const std::string& host_rule) {
  auto rule = buildTrafficTargetRule(tt);
  if (rule.empty()) return fmt::format("({}) && {}", host_rule, kForwardedHeaderMatcher);
  return fmt::format("({}) && ({}) && {}", host_rule, rule, kForwardedHeaderMatcher);
}

std::string buildHTTPRuleFromTrafficSplitIndirect(const topology::Service& root) {
  return fmt::format("({}) && {}", buildServiceHostRule(root), kForwardedHeaderMatcher);
}

// Separates targets that open a TCP port from those whose specs hold HTTP matches alone.
bool hasTrafficTargetSpecTCPRoute(const topology::ServiceTrafficTarget& tt) {
  return std::any_of(tt.Specs.begin(), tt.Specs.end(), [](const auto& s) { return s.TCPRoute.has_value(); });
}

// The position of the service port with this number in the service's port list: the HTTP entry
// point that the shadow service sends the port's traffic to.
std::optional<int> PortPosition(const topology::Service& svc, int32_t port) {
  // With service ports 80 and 443, port 443 gives position 1. If a number occurs twice, the first
  // occurrence counts.
  for (std::size_t i = 0; i < svc.Ports.size(); ++i) {
    if (svc.Ports[i].Port == port) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

// Builds the parts that do not depend on the topology: the readiness route for /ping, and the
// service and middleware that the block-all routers refer to by name.
dynamic::Configuration BaseConfiguration(const std::string& readinessURL) {
  dynamic::Configuration cfg = dynamic::EmptyConfiguration();
  auto& http = *cfg.HTTP;

  http.Routers["readiness"] =
      dynamic::Router{.EntryPoints = {"readiness"}, .Service = "readiness", .Rule = "Path(`/ping`)"};
  dynamic::ServersLoadBalancer readiness;
  readiness.Servers = {dynamic::Server{.URL = readinessURL}};
  readiness.PassHostHeader = true;
  http.Services["readiness"] = dynamic::Service{.LoadBalancer = std::move(readiness)};
  // This load balancer has no servers. It is there because a router must name a service, even when
  // its middleware turns every request away.
  http.Services[std::string(kBlockAllService)] = dynamic::Service{.LoadBalancer = dynamic::ServersLoadBalancer{}};
  // The limited broadcast address cannot be the source of a client connection, so a list holding
  // nothing else admits nobody.
  http.Middlewares[std::string(kBlockAllMiddleware)] = AllowList({"255.255.255.255"});
  return cfg;
}

// Dashes in the namespace are doubled so that different pairs do not share a prefix. Namespace a-b
// with service c gives a--b-c, while namespace a with service b-c gives a-b-c; without the
// doubling both would be a-b-c.
std::string ServicePrefix(const std::string& ns, const std::string& name) {
  std::string out;
  out.reserve(ns.size() + name.size() + 1);
  for (char c : ns) {
    out += c;
    if (c == '-') out += '-';
  }
  out += '-';
  out += name;
  return out;
}

// The weight sets the rank of a router's kind, and the operator count orders rules within it, so
// that a rule with more conditions goes first. A host rule at weight 1 gives 1000 + 0 + 1 = 1001.
// A direct traffic-target rule with one path and one method has two && and one ||, so weight 2
// gives 2003. The ranks stay apart as long as a rule has fewer than 1000 operators.
int64_t getRulePriority(const std::string& rule, int64_t weight) {
  return 1000 * weight + static_cast<int64_t>(CountOf(rule, "&&")) + static_cast<int64_t>(CountOf(rule, "||"));
}

Result<std::string> Provider::buildHTTPEntrypoint(int position) const {
  const int32_t port = config_.MinHTTPPort + position;
  // The maximum itself is still usable: with a range of 5000 to 5009, position 9 gives http-5009
  // and position 10 fails.
  if (port > config_.MaxHTTPPort) return Failf("too many HTTP entrypoints");
  return fmt::format("http-{}", port);
}

Result<std::string> Provider::buildTCPEntrypoint(const topology::Service& svc, int32_t port) const {
  // Without a state table the lookup counts as not found, so it ends in the same error as an
  // unknown port. The name is made from the mesh port in the table and not from the service's own
  // port.
  auto [mesh_port, found] = tcpStateTable_ ? tcpStateTable_->Find(svc.Namespace, svc.Name, port) : std::pair{0, false};
  if (!found) return Failf("port not found");
  return fmt::format("tcp-{}", mesh_port);
}

Result<std::string> Provider::buildUDPEntrypoint(const topology::Service& svc, int32_t port) const {
  // UDP has a table of its own, so a port number used for both protocols is looked up separately
  // for each.
  auto [mesh_port, found] = udpStateTable_ ? udpStateTable_->Find(svc.Namespace, svc.Name, port) : std::pair{0, false};
  if (!found) return Failf("port not found");
  return fmt::format("udp-{}", mesh_port);
}

// One call of BuildConfig: the topology in, the configuration being filled.
class Provider::Build {
 public:
  // Keeps references to all three arguments, so they must outlive the object; BuildConfig uses it
  // within a single expression.
  Build(const Provider& p, topology::Topology& t, const std::vector<std::string>& mesh_proxies)
      : p_(p), t_(t), meshProxies_(mesh_proxies) {}

  dynamic::Configuration Run() {
    // Must come first, because HTTP(), TCP() and UDP() dereference sections of cfg_ without
    // checking them.
    buildDefaultConfiguration();
    for (auto& [key, svc] : t_.Services) {
      // A failing service does not stop the loop. Its error is attached to its record, and
      // whatever it had already added to the configuration stays there.
      if (auto st = buildConfigForService(svc); !st) {
        auto err = Wrapf(st.error(), "unable to build configuration: {}", st.error().What());
        svc.AddError(err);
        p_.logger_.Errorf("Error building dynamic configuration for Service {:?}: {}", key, err.What());
      }
    }
    // Moves the result out, so a Build is good for one Run.
    return std::move(cfg_);
  }

 private:
  auto& HTTP() { return *cfg_.HTTP; }
  auto& TCP() { return *cfg_.TCP; }
  auto& UDP() { return *cfg_.UDP; }

  void buildDefaultConfiguration() { cfg_ = BaseConfiguration(); }

  // This and the next two helpers put an error on the record it concerns and log it. Callers then
  // move on to the next port, so one bad port does not cost the others their routers.
  void recordOnService(topology::Service& svc, const Error& err) {
    svc.AddError(err);
    p_.logger_.Errorf("Error building dynamic configuration for Service {:?}: {}", Key{svc.Name, svc.Namespace},
                      err.What());
  }
  void recordOnTrafficTarget(topology::ServiceTrafficTarget& tt, const topology::ServiceTrafficTargetKey& key,
                             const Error& err) {
    tt.AddError(err);
    p_.logger_.Errorf("Error building dynamic configuration for TrafficTarget {:?}: {}", key, err.What());
  }
  void recordOnSplit(topology::TrafficSplit& split, const Key& key, const Error& err) {
    split.AddError(err);
    p_.logger_.Errorf("Error building dynamic configuration for TrafficSplit {:?}: {}", key, err.What());
  }

  // A failure in the annotations, the middlewares or the plain routers returns early, and the
  // service's splits are then not built. Failures of single traffic targets and splits are
  // recorded on the way and do not end the function.
  Status buildConfigForService(topology::Service& svc) {
    auto traffic_type = annotations::GetTrafficType(p_.config_.DefaultTrafficType, svc.Annotations);
    if (!traffic_type) {
      return Failure(
          Wrapf(traffic_type.error(), "unable to evaluate traffic-type annotation: {}", traffic_type.error().What()));
    }
    auto scheme = annotations::GetScheme(svc.Annotations);
    if (!scheme) {
      return Failure(Wrapf(scheme.error(), "unable to evaluate scheme annotation: {}", scheme.error().What()));
    }
    std::vector<std::string> middlewares;
    // The TCP and UDP routers built below take no middlewares, so the annotations are turned into
    // middlewares for HTTP alone.
    if (*traffic_type == annotations::TrafficTypeHTTP) {
      auto names = buildMiddlewaresForConfigFromService(svc);
      if (!names) return Failure(names.error());
      middlewares = std::move(*names);
    }
    // The ACL step returns no status because it records each failure on the traffic target
    // concerned. In this mode the plain routers are not built, so access depends on the targets.
    if (p_.config_.ACL) {
      buildACLConfigRoutersAndServices(svc, *scheme, *traffic_type, middlewares);
    } else if (auto st = buildServicesAndRoutersForService(svc, *scheme, *traffic_type, middlewares); !st) {
      return Failure(Wrapf(st.error(), "unable to build routers and services: {}", st.error().What()));
    }
    const auto splits = svc.TrafficSplits;  // the split steps may record errors on the service's records
    // Splits come after the step above because TCP and UDP splits overwrite the port's router and
    // service, and because OpenedInACLMode looks for the router which that step has made.
    for (const auto& split_key : splits) {
      if (auto st = buildServiceAndRoutersForTrafficSplit(split_key, *scheme, *traffic_type, middlewares); !st) {
        auto err = Wrapf(st.error(), "unable to build routers and services : {}", st.error().What());
        // The failure may be that the split itself was not found; then there is no record to put
        // the error on, and the log line is all that remains.
        if (auto it = t_.TrafficSplits.find(split_key); it != t_.TrafficSplits.end()) it->second.AddError(err);
        p_.logger_.Errorf("Error building dynamic configuration for TrafficSplit {:?}: {}", split_key, err.What());
      }
    }
    return Ok();
  }

  // Stores each middleware under a name that starts with the service's prefix, so equal
  // annotations on two services give separate entries. The returned names are what the routers
  // refer to.
  Result<std::vector<std::string>> buildMiddlewaresForConfigFromService(const topology::Service& svc) {
    auto built = p_.buildServiceMiddleware_(svc.Annotations);
    if (!built) return Failure(Wrapf(built.error(), "unable to build middlewares: {}", built.error().What()));
    std::vector<std::string> names;
    for (auto& [short_name, middleware] : *built) {
      auto name = fmt::format("{}-{}", ServicePrefix(svc.Namespace, svc.Name), short_name);
      HTTP().Middlewares[name] = std::move(middleware);
      // The name is moved away here, so it has to be used as the map key first.
      names.push_back(std::move(name));
    }
    return names;
  }

  Status buildServicesAndRoutersForService(topology::Service& svc, const std::string& scheme,
                                           const std::string& traffic_type, const std::vector<std::string>& mws) {
    // The builders return nothing and record port errors themselves. The comma operator runs the
    // builder and then yields Ok, which leaves an unknown traffic type as the one failure of this
    // function.
    if (traffic_type == annotations::TrafficTypeTCP) return buildServicesAndRoutersForTCPService(svc), Ok();
    if (traffic_type == annotations::TrafficTypeUDP) return buildServicesAndRoutersForUDPService(svc), Ok();
    if (traffic_type == annotations::TrafficTypeHTTP)
      return buildServicesAndRoutersForHTTPService(svc, scheme, mws), Ok();
    return Failf("unknown traffic-type {:?}", traffic_type);
  }

  // Port 80 of web in shop gives shop-web-80. The block-all routers, the TCP traffic targets and
  // the TCP and UDP splits use the same name, and several steps rely on that to replace or find an
  // entry.
  std::string PortName(const topology::Service& svc, int32_t port) {
    return fmt::format("{}-{}", ServicePrefix(svc.Namespace, svc.Name), port);
  }

  void buildServicesAndRoutersForHTTPService(topology::Service& svc, const std::string& scheme,
                                             const std::vector<std::string>& mws) {
    const auto rule = buildServiceHostRule(svc);
    for (std::size_t p = 0; p < svc.Ports.size(); ++p) {
      const auto port = svc.Ports[p];
      // The entry point depends on the port's place in the list and not on its number. Two
      // services with one port each therefore share the first HTTP entry point, and the host rule
      // tells their requests apart.
      auto ep = p_.buildHTTPEntrypoint(static_cast<int>(p));
      if (!ep) {
        recordOnService(
            svc, Wrapf(ep.error(), "unable to build HTTP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      auto name = PortName(svc, port.Port);
      HTTP().Services[name] = buildHTTPServiceFromService(svc, port, scheme);
      // The router and the service share one name, in separate maps. The priority comes to 1001,
      // since the host rule contains one || and no &&.
      HTTP().Routers[name] = dynamic::Router{.EntryPoints = {*ep},
                                             .Middlewares = mws,
                                             .Service = name,
                                             .Rule = rule,
                                             .Priority = getRulePriority(rule, 1)};
    }
  }

  void buildServicesAndRoutersForTCPService(topology::Service& svc) {
    // Loops over a copy of the ports, so recording an error on the service cannot disturb the
    // iteration.
    for (const auto& port : std::vector(svc.Ports)) {
      auto ep = p_.buildTCPEntrypoint(svc, port.Port);
      if (!ep) {
        recordOnService(
            svc, Wrapf(ep.error(), "unable to build TCP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      auto name = PortName(svc, port.Port);
      TCP().Services[name] = buildTCPServiceFromService(svc, port);
      // The rule matches any connection, so two routers on one TCP entry point could not be told
      // apart; what separates services here is the mesh port from the state table.
      TCP().Routers[name] = dynamic::TCPRouter{.EntryPoints = {*ep}, .Service = name, .Rule = std::string(kTCPRule)};
    }
  }

  void buildServicesAndRoutersForUDPService(topology::Service& svc) {
    for (const auto& port : std::vector(svc.Ports)) {
      auto ep = p_.buildUDPEntrypoint(svc, port.Port);
      if (!ep) {
        recordOnService(
            svc, Wrapf(ep.error(), "unable to build UDP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      auto name = PortName(svc, port.Port);
      UDP().Services[name] = buildUDPServiceFromService(svc, port);
      // A UDP router has no rule at all, as datagrams carry no host name to match; the entry point
      // alone selects the service.
      UDP().Routers[name] = dynamic::UDPRouter{.EntryPoints = {*ep}, .Service = name};
    }
  }

  // The pod addresses behind a list of pod keys that the port resolves on; `kind` ("HTTP",
  // "TCP", "UDP") and `from` name what is being built in the log lines.
  std::vector<std::string> PodAddresses(const std::vector<Key>& pods, const k8s::ServicePort& port,
                                        std::string_view kind, const std::string& from_missing,
                                        const std::string& port_label) {
    std::vector<std::string> out;
    for (const auto& pod_key : pods) {
      auto pod = t_.Pods.find(pod_key);
      // A missing pod or an unresolved port drops that one pod. The result may be empty, and the
      // callers then build a service without servers.
      if (pod == t_.Pods.end()) {
        p_.logger_.Errorf("Unable to find Pod {:?} for {} service from {}", pod_key, kind, from_missing);
        continue;
      }
      // Resolved anew for each pod, because a named target port can stand for different numbers:
      // "http" may be 8080 in one pod and 9090 in another.
      auto [target, ok] = topology::ResolveServicePort(port, pod->second.ContainerPorts);
      if (!ok) {
        p_.logger_.Warnf("Unable to resolve {} service port {:?} for Pod {:?}", kind, port_label, pod_key);
        continue;
      }
      out.push_back(Address(pod->second.IP, target));
    }
    return out;
  }

  static dynamic::Service HTTPService(const std::vector<std::string>& addresses, const std::string& scheme) {
    dynamic::ServersLoadBalancer lb;
    // Set even when no address follows, so a service without usable pods still has its server list
    // filled in as empty.
    lb.Servers = decltype(lb.Servers)::Empty();
    for (const auto& a : addresses) lb.Servers.push_back(dynamic::Server{.URL = fmt::format("{}://{}", scheme, a)});
    // The pods see the host name that the client asked for. The backends of a split are set the
    // other way, for the reason given there.
    lb.PassHostHeader = true;
    return dynamic::Service{.LoadBalancer = std::move(lb)};
  }
  static dynamic::TCPService TCPService(const std::vector<std::string>& addresses) {
    dynamic::TCPServersLoadBalancer lb;
    lb.Servers = decltype(lb.Servers)::Empty();
    for (const auto& a : addresses) lb.Servers.push_back(dynamic::TCPServer{.Address = a});
    return dynamic::TCPService{.LoadBalancer = std::move(lb)};
  }
  static dynamic::UDPService UDPService(const std::vector<std::string>& addresses) {
    dynamic::UDPServersLoadBalancer lb;
    lb.Servers = decltype(lb.Servers)::Empty();
    for (const auto& a : addresses) lb.Servers.push_back(dynamic::UDPServer{.Address = a});
    return dynamic::UDPService{.LoadBalancer = std::move(lb)};
  }

  dynamic::Service buildHTTPServiceFromService(const topology::Service& svc, const k8s::ServicePort& port,
                                               const std::string& scheme) {
    auto from = fmt::format("Service {}@{}", svc.Name, svc.Namespace);
    return HTTPService(PodAddresses(svc.Pods, port, "HTTP", from, port.Name), scheme);
  }
  dynamic::TCPService buildTCPServiceFromService(const topology::Service& svc, const k8s::ServicePort& port) {
    auto from = fmt::format("Service {}@{}", svc.Name, svc.Namespace);
    return TCPService(PodAddresses(svc.Pods, port, "TCP", from, port.Name));
  }
  dynamic::UDPService buildUDPServiceFromService(const topology::Service& svc, const k8s::ServicePort& port) {
    auto from = fmt::format("Service {}@{}", svc.Name, svc.Namespace);
    return UDPService(PodAddresses(svc.Pods, port, "UDP", from, port.Name));
  }

  // ---- access control ----

  void buildACLConfigRoutersAndServices(topology::Service& svc, const std::string& scheme,
                                        const std::string& traffic_type, const std::vector<std::string>& mws) {
    // Gives each HTTP port a router that refuses everything, so a request that fits no traffic
    // target is denied and not merely left unmatched. TCP and UDP get no such router: without a
    // router their port leads nowhere.
    if (traffic_type == annotations::TrafficTypeHTTP) buildBlockAllRouters(svc);
    for (const auto& key : std::vector(svc.TrafficTargets)) {
      if (auto st = buildServicesAndRoutersForTrafficTarget(key, scheme, traffic_type, mws); !st) {
        auto err = Wrapf(st.error(), "unable to build routers and services: {}", st.error().What());
        // As with splits, a target that could not be found has no record, and its error is just
        // logged.
        if (auto tt = t_.ServiceTrafficTargets.find(key); tt != t_.ServiceTrafficTargets.end()) {
          tt->second.AddError(err);
        }
        p_.logger_.Errorf("Error building dynamic configuration for TrafficTarget {:?}: {}", key, err.What());
      }
    }
  }

  void buildBlockAllRouters(topology::Service& svc) {
    const auto rule = buildServiceHostRule(svc);
    for (std::size_t p = 0; p < svc.Ports.size(); ++p) {
      const int32_t port = svc.Ports[p].Port;
      auto ep = p_.buildHTTPEntrypoint(static_cast<int>(p));
      if (!ep) {
        recordOnService(svc,
                        Wrapf(ep.error(), "unable to build HTTP entrypoint for port {}: {}", port, ep.error().What()));
        continue;
      }
      // The fixed priority of 1 lies below anything getRulePriority gives for the weights used
      // here, which start at 1000, so a matching traffic-target or split router is tried first.
      HTTP().Routers[PortName(svc, port)] = dynamic::Router{.EntryPoints = {*ep},
                                                            .Middlewares = {std::string(kBlockAllMiddleware)},
                                                            .Service = std::string(kBlockAllService),
                                                            .Rule = rule,
                                                            .Priority = 1};
    }
  }

  Status buildServicesAndRoutersForTrafficTarget(const topology::ServiceTrafficTargetKey& key,
                                                 const std::string& scheme, const std::string& traffic_type,
                                                 const std::vector<std::string>& mws) {
    auto tt = t_.ServiceTrafficTargets.find(key);
    if (tt == t_.ServiceTrafficTargets.end()) return Failf("unable to find TrafficTarget {:?}", key);
    // The service is looked up by the key stored in the target. Both records are passed on by
    // reference, so errors recorded further down end up in the topology.
    auto svc = t_.Services.find(tt->second.Service);
    if (svc == t_.Services.end()) return Failf("unable to find Service {:?}", tt->second.Service);
    if (traffic_type == annotations::TrafficTypeTCP)
      return buildTCPServicesAndRoutersForTrafficTarget(key, tt->second, svc->second), Ok();
    if (traffic_type == annotations::TrafficTypeHTTP) {
      return buildHTTPServicesAndRoutersForTrafficTarget(key, tt->second, svc->second, scheme, mws), Ok();
    }
    return Failf("unknown traffic-type {:?}", traffic_type);
  }

  // Collects the addresses of the pods that may call the target. A source pod missing from the
  // topology is logged and left out, so it is not admitted.
  std::vector<std::string> buildWhitelistFromTrafficTarget(const topology::ServiceTrafficTarget& tt) {
    std::vector<std::string> ips;
    for (const auto& source : tt.Sources) {
      for (const auto& pod_key : source.Pods) {
        auto pod = t_.Pods.find(pod_key);
        if (pod == t_.Pods.end()) {
          p_.logger_.Errorf("Unable to find Pod {:?} for WhitelistMiddleware from Traffic Target {}@{}", pod_key,
                            tt.Name, tt.Namespace);
          continue;
        }
        ips.push_back(pod->second.IP);
      }
    }
    return ips;
  }

  void buildHTTPServicesAndRoutersForTrafficTarget(const topology::ServiceTrafficTargetKey& key,
                                                   topology::ServiceTrafficTarget& tt, const topology::Service& svc,
                                                   const std::string& scheme, const std::vector<std::string>& mws) {
    // The target's name is part of the prefix, so several targets on one service get separate
    // middlewares, services and routers.
    const auto prefix = fmt::format("{}-{}", ServicePrefix(svc.Namespace, svc.Name), tt.Name);
    const auto direct_name = prefix + "-whitelist-traffic-target-direct";
    // The list depends on the target's sources and not on the port, so it is built once and shared
    // by the direct routers of all ports.
    HTTP().Middlewares[direct_name] = AllowList(buildWhitelistFromTrafficTarget(tt));
    const auto host_rule = buildServiceHostRule(svc);
    const auto rule = buildHTTPRuleFromTrafficTarget(tt, host_rule);
    for (const auto& port : std::vector(tt.Destination.Ports)) {
      // The entry point of the port's position in the service's own list, where the shadow
      // service sends the port's traffic (and where its block-all router sits).
      auto position = PortPosition(svc, port.Port);
      // Both branches need the same type, hence the explicit Result around the failure. A port
      // that the service does not list then takes the same error path as an entry point out of
      // range.
      auto ep = position ? p_.buildHTTPEntrypoint(*position) : Result<std::string>(Failure(NewError("port not found")));
      if (!ep) {
        recordOnTrafficTarget(
            tt, key,
            Wrapf(ep.error(), "unable to build HTTP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      const auto service_name = fmt::format("{}-{}-traffic-target", prefix, port.Port);
      HTTP().Services[service_name] = buildHTTPServiceFromTrafficTarget(key, tt, port, scheme);
      auto direct_mws = mws;
      // The allow list goes behind the annotation middlewares. It is added to a fresh copy for
      // each port, so mws stays as it was for the indirect router.
      direct_mws.push_back(direct_name);
      HTTP().Routers[service_name + "-direct"] = dynamic::Router{.EntryPoints = {*ep},
                                                                 .Middlewares = std::move(direct_mws),
                                                                 .Service = service_name,
                                                                 .Rule = rule,
                                                                 .Priority = getRulePriority(rule, 2)};
      // A service that is a backend of a split also gets traffic through a mesh proxy. Such a
      // connection comes from the proxy's address, so the direct allow list would refuse it; the
      // router below checks the forwarded address instead.
      if (svc.BackendOf.empty()) continue;
      auto indirect_mws =
          IndirectMiddlewares(mws, prefix + "-whitelist-traffic-target-indirect", buildWhitelistFromTrafficTarget(tt));
      const auto indirect_rule = buildHTTPRuleFromTrafficTargetIndirect(tt, host_rule);
      // A forwarded request fits both this rule and the direct one, so this router needs the
      // higher weight. With a single path filter the rule has one || and two &&, which gives 3003
      // against 2002 for the direct rule.
      HTTP().Routers[service_name + "-indirect"] = dynamic::Router{.EntryPoints = {*ep},
                                                                   .Middlewares = std::move(indirect_mws),
                                                                   .Service = service_name,
                                                                   .Rule = indirect_rule,
                                                                   .Priority = getRulePriority(indirect_rule, 3)};
    }
  }

  dynamic::Service buildHTTPServiceFromTrafficTarget(const topology::ServiceTrafficTargetKey& key,
                                                     const topology::ServiceTrafficTarget& tt,
                                                     const k8s::ServicePort& port, const std::string& scheme) {
    std::vector<std::string> addresses;
    // Takes the target's destination pods and not all pods of the service, so a target that covers
    // some of the pods sends traffic to those alone.
    for (const auto& pod_key : tt.Destination.Pods) {
      auto pod = t_.Pods.find(pod_key);
      if (pod == t_.Pods.end()) {
        p_.logger_.Errorf("Unable to find Pod {:?} for HTTP service from Traffic Target {:?}", pod_key, key);
        continue;
      }
      auto [target, ok] = topology::ResolveServicePort(port, pod->second.ContainerPorts);
      if (!ok) {
        p_.logger_.Warnf("Unable to resolve HTTP service port {:?} for Pod {:?}", TargetPortText(port), pod_key);
        continue;
      }
      addresses.push_back(Address(pod->second.IP, target));
    }
    return HTTPService(addresses, scheme);
  }

  void buildTCPServicesAndRoutersForTrafficTarget(const topology::ServiceTrafficTargetKey& key,
                                                  topology::ServiceTrafficTarget& tt, const topology::Service& svc) {
    // Without a TCP route in its specs the target builds nothing and the port stays closed, which
    // OpenedInACLMode notices later through the missing router.
    if (!hasTrafficTargetSpecTCPRoute(tt)) return;
    for (const auto& port : std::vector(tt.Destination.Ports)) {
      auto ep = p_.buildTCPEntrypoint(svc, port.Port);
      if (!ep) {
        recordOnTrafficTarget(
            tt, key, Wrapf(ep.error(), "unable to build TCP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      auto from = fmt::format("Traffic Target {}@{}", tt.Name, tt.Namespace);
      std::vector<std::string> addresses;
      for (const auto& pod_key : tt.Destination.Pods) {
        auto pod = t_.Pods.find(pod_key);
        if (pod == t_.Pods.end()) {
          p_.logger_.Errorf("Unable to find Pod {:?} for TCP service from {}", pod_key, from);
          continue;
        }
        auto [target, ok] = topology::ResolveServicePort(port, pod->second.ContainerPorts);
        if (!ok) {
          p_.logger_.Warnf("Unable to resolve TCP service port {:?} for Pod {:?}", port.Name, pod_key);
          continue;
        }
        addresses.push_back(Address(pod->second.IP, target));
      }
      // PortName is used without the target's name: OpenedInACLMode looks for exactly this entry,
      // and a TCP split of the service puts its own in the same place.
      auto name = PortName(svc, port.Port);
      TCP().Services[name] = TCPService(addresses);
      TCP().Routers[name] = dynamic::TCPRouter{.EntryPoints = {*ep}, .Service = name, .Rule = std::string(kTCPRule)};
    }
  }

  // ---- traffic splits ----

  Status buildServiceAndRoutersForTrafficSplit(const Key& split_key, const std::string& scheme,
                                               const std::string& traffic_type, const std::vector<std::string>& mws) {
    auto split = t_.TrafficSplits.find(split_key);
    if (split == t_.TrafficSplits.end()) return Failf("unable to find TrafficSplit {:?}", split_key);
    // The root service comes from the split's own record. The traffic type and scheme passed in
    // are those of the service whose split list is being processed.
    auto root = t_.Services.find(split->second.Service);
    if (root == t_.Services.end()) return Failf("unable to find Service {:?}", split->second.Service);
    if (traffic_type == annotations::TrafficTypeTCP)
      return buildTCPServiceAndRoutersForTrafficSplit(split_key, split->second, root->second), Ok();
    if (traffic_type == annotations::TrafficTypeUDP)
      return buildUDPServiceAndRoutersForTrafficSplit(split_key, split->second, root->second), Ok();
    if (traffic_type == annotations::TrafficTypeHTTP) {
      return buildHTTPServiceAndRoutersForTrafficSplit(split_key, split->second, root->second, scheme, mws), Ok();
    }
    return Failf("unknown traffic-type {:?}", traffic_type);
  }

  // Works like the list for traffic targets, but takes its pods from the split's Incoming list. An
  // unknown pod is logged and not admitted.
  std::vector<std::string> buildWhitelistFromTrafficSplit(const topology::TrafficSplit& split) {
    std::vector<std::string> ips;
    for (const auto& pod_key : split.Incoming) {
      auto pod = t_.Pods.find(pod_key);
      if (pod == t_.Pods.end()) {
        p_.logger_.Errorf("Unable to find Pod {:?} for WhitelistMiddleware from Traffic Split {}@{}", pod_key,
                          split.Name, split.Namespace);
        continue;
      }
      ips.push_back(pod->second.IP);
    }
    return ips;
  }

  // A split canary on service web in shop gives shop-web-canary, the common start of the names of
  // its middlewares, services and backends.
  std::string SplitPrefix(const topology::Service& root, const topology::TrafficSplit& split) {
    return fmt::format("{}-{}", ServicePrefix(root.Namespace, root.Name), split.Name);
  }

  void buildHTTPServiceAndRoutersForTrafficSplit(const Key& split_key, topology::TrafficSplit& split,
                                                 const topology::Service& root, const std::string& scheme,
                                                 const std::vector<std::string>& mws) {
    const auto rule = buildServiceHostRule(root);
    const auto prefix = SplitPrefix(root, split);
    auto direct_mws = mws;
    // Outside ACL mode the direct routers carry just the annotation middlewares, and no allow list
    // is created.
    if (p_.config_.ACL) {
      const auto name = prefix + "-whitelist-traffic-split-direct";
      HTTP().Middlewares[name] = AllowList(buildWhitelistFromTrafficSplit(split));
      direct_mws.push_back(name);
    }
    for (std::size_t p = 0; p < root.Ports.size(); ++p) {
      const auto port = root.Ports[p];
      // Adds one service per backend to the configuration and returns the weighted references to
      // them. On failure the port gets no split router, and the router built for it earlier stays
      // in place.
      auto backends = buildServicesForTrafficSplitBackends(split_key, split, port, scheme);
      if (!backends) {
        recordOnSplit(split, split_key,
                      Wrapf(backends.error(), "unable to build HTTP backend services and port {}: {}", port.Port,
                            backends.error().What()));
        continue;
      }
      auto ep = p_.buildHTTPEntrypoint(static_cast<int>(p));
      if (!ep) {
        recordOnSplit(
            split, split_key,
            Wrapf(ep.error(), "unable to build HTTP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      const auto service_name = fmt::format("{}-{}-traffic-split", prefix, port.Port);
      dynamic::WeightedRoundRobin wrr;
      wrr.Services = std::move(*backends);
      // This service has no servers of its own; it spreads requests over the backend services by
      // name, according to their weights.
      HTTP().Services[service_name] = dynamic::Service{.Weighted = std::move(wrr)};
      // Weight 4 gives 4001 for the plain host rule, above the 1001 of the service's ordinary
      // router on the same entry point, so the split takes over the port's traffic.
      HTTP().Routers[service_name + "-direct"] = dynamic::Router{.EntryPoints = {*ep},
                                                                 .Middlewares = direct_mws,
                                                                 .Service = service_name,
                                                                 .Rule = rule,
                                                                 .Priority = getRulePriority(rule, 4)};
      if (!p_.config_.ACL || root.BackendOf.empty()) continue;
      auto indirect_mws =
          IndirectMiddlewares(mws, prefix + "-whitelist-traffic-split-indirect", buildWhitelistFromTrafficSplit(split));
      const auto indirect_rule = buildHTTPRuleFromTrafficSplitIndirect(root);
      HTTP().Routers[service_name + "-indirect"] = dynamic::Router{.EntryPoints = {*ep},
                                                                   .Middlewares = std::move(indirect_mws),
                                                                   .Service = service_name,
                                                                   .Rule = indirect_rule,
                                                                   .Priority = getRulePriority(indirect_rule, 3)};
    }
  }

  Result<std::vector<dynamic::WRRService>> buildServicesForTrafficSplitBackends(const Key& split_key,
                                                                                const topology::TrafficSplit& split,
                                                                                const k8s::ServicePort& port,
                                                                                const std::string& scheme) {
    std::vector<dynamic::WRRService> out;
    // The caller has already found the root under this same key, so at() does not throw here.
    const auto& root = t_.Services.at(split.Service);
    for (const auto& backend : split.Backends) {
      auto svc = t_.Services.find(backend.Service);
      // One unknown backend fails the whole port; going on with the others would shift its share
      // of the traffic to them.
      if (svc == t_.Services.end()) return Failf("unable to find Service {:?}", backend.Service);
      // A backend with splits of its own is reported, but it is still used like any other.
      if (!svc->second.TrafficSplits.empty()) {
        p_.logger_.Warnf(
            "Nested TrafficSplits detected in TrafficSplit {:?}: Lunet doesn't support nested TrafficSplits",
            split_key);
      }
      auto name =
          fmt::format("{}-{}-{}-traffic-split-backend", SplitPrefix(root, split), port.Port, backend.Service.Name);
      dynamic::ServersLoadBalancer lb;
      lb.Servers = {dynamic::Server{.URL = fmt::format("{}://{}.{}.lunet:{}", scheme, backend.Service.Name,
                                                       backend.Service.Namespace, port.Port)}};
      // The Host header must become the backend's name for the backend's host rule to match. If
      // the client's header were kept, the request would still name the root service and reach the
      // split again.
      lb.PassHostHeader = false;
      HTTP().Services[name] = dynamic::Service{.LoadBalancer = std::move(lb)};
      out.push_back(dynamic::WRRService{.Name = std::move(name), .Weight = backend.Weight});
    }
    return out;
  }

  // The port a TCP or UDP split sends to: the root port's target port; a named one is resolved
  // on the root's pods, as the root's own servers are.
  Result<int32_t> SplitTargetPort(const topology::Service& root, const k8s::ServicePort& port) {
    // A numeric target port needs no pod, so it is returned even when the root has none.
    if (!port.TargetPort.IsString) return port.TargetPort.IntVal;
    for (const auto& pod_key : root.Pods) {
      auto pod = t_.Pods.find(pod_key);
      if (pod == t_.Pods.end()) continue;
      // The first pod on which the name resolves decides for the whole split. Pods that are
      // missing or lack the port are passed over, and the call fails when none is left.
      if (auto [target, ok] = topology::ResolveServicePort(port, pod->second.ContainerPorts); ok) return target;
    }
    return Failf("unable to resolve target port {:?} of port {}", port.TargetPort.StrVal, port.Port);
  }

  // In ACL mode a TCP port is opened only by a traffic target that names a TCP route: the
  // traffic-target step has then built the port's router.
  bool OpenedInACLMode(const topology::Service& root, int32_t port) {
    // Outside ACL mode the port counts as open without a lookup. In ACL mode the answer is right
    // only before the split stores its own router under this name, so the check comes ahead of
    // that step.
    return !p_.config_.ACL || TCP().Routers.contains(PortName(root, port));
  }

  void buildTCPServiceAndRoutersForTrafficSplit(const Key& split_key, topology::TrafficSplit& split,
                                                const topology::Service& root) {
    for (const auto& port : root.Ports) {
      auto ep = p_.buildTCPEntrypoint(root, port.Port);
      if (!ep) {
        recordOnSplit(
            split, split_key,
            Wrapf(ep.error(), "unable to build TCP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      // Checked before anything is written for the port, so a refused split leaves neither
      // backends nor a router behind.
      if (!OpenedInACLMode(root, port.Port)) {
        recordOnSplit(split, split_key,
                      NewError("port {} is not opened by a TrafficTarget with a TCPRoute", port.Port));
        continue;
      }
      auto target = SplitTargetPort(root, port);
      if (!target) {
        recordOnSplit(split, split_key, target.error());
        continue;
      }
      dynamic::TCPWeightedRoundRobin wrr;
      wrr.Services = decltype(wrr.Services)::Empty();
      for (const auto& backend : split.Backends) {
        auto name =
            fmt::format("{}-{}-{}-traffic-split-backend", SplitPrefix(root, split), port.Port, backend.Service.Name);
        dynamic::TCPServersLoadBalancer lb;
        // The address is the backend's mesh name with the target port found above, for example
        // web-v1.shop.lunet:8080. The HTTP split uses the service port in this place.
        lb.Servers = {dynamic::TCPServer{
            .Address = fmt::format("{}.{}.lunet:{}", backend.Service.Name, backend.Service.Namespace, *target)}};
        TCP().Services[name] = dynamic::TCPService{.LoadBalancer = std::move(lb)};
        wrr.Services.push_back(dynamic::TCPWRRService{.Name = std::move(name), .Weight = backend.Weight});
      }
      // Reusing the port's own name replaces the router and service built earlier. Under a new
      // name, two catch-all routers would compete for one entry point.
      auto name = PortName(root, port.Port);
      TCP().Services[name] = dynamic::TCPService{.Weighted = std::move(wrr)};
      TCP().Routers[name] = dynamic::TCPRouter{.EntryPoints = {*ep}, .Service = name, .Rule = std::string(kTCPRule)};
    }
  }

  void buildUDPServiceAndRoutersForTrafficSplit(const Key& split_key, topology::TrafficSplit& split,
                                                const topology::Service& root) {
    for (const auto& port : root.Ports) {
      auto ep = p_.buildUDPEntrypoint(root, port.Port);
      if (!ep) {
        recordOnSplit(
            split, split_key,
            Wrapf(ep.error(), "unable to build UDP entrypoint for port {}: {}", port.Port, ep.error().What()));
        continue;
      }
      // The target port is resolved before any backend is stored, so a failure leaves the port's
      // earlier router and service untouched.
      auto target = SplitTargetPort(root, port);
      if (!target) {
        recordOnSplit(split, split_key, target.error());
        continue;
      }
      dynamic::UDPWeightedRoundRobin wrr;
      wrr.Services = decltype(wrr.Services)::Empty();
      for (const auto& backend : split.Backends) {
        auto name =
            fmt::format("{}-{}-{}-traffic-split-backend", SplitPrefix(root, split), port.Port, backend.Service.Name);
        dynamic::UDPServersLoadBalancer lb;
        lb.Servers = {dynamic::UDPServer{
            .Address = fmt::format("{}.{}.lunet:{}", backend.Service.Name, backend.Service.Namespace, *target)}};
        UDP().Services[name] = dynamic::UDPService{.LoadBalancer = std::move(lb)};
        wrr.Services.push_back(dynamic::UDPWRRService{.Name = std::move(name), .Weight = backend.Weight});
      }
      // As for TCP, the split takes the place of the port's earlier entries. This matters even
      // more here, since a UDP router has no rule that could tell two of them apart.
      auto name = PortName(root, port.Port);
      UDP().Services[name] = dynamic::UDPService{.Weighted = std::move(wrr)};
      UDP().Routers[name] = dynamic::UDPRouter{.EntryPoints = {*ep}, .Service = name};
    }
  }

  // The middlewares in front of an indirect router: the annotation middlewares, then the
  // check that the connection comes from a mesh proxy (stored under `<allow list>-proxies`),
  // then the allow list on the last X-Forwarded-For address. Without the first check any pod
  // could write an admitted address into the header itself.
  std::vector<std::string> IndirectMiddlewares(const std::vector<std::string>& mws, const std::string& allow_list,
                                               std::vector<std::string> ips) {
    auto proxies = allow_list + "-proxies";
    // This list has no IPStrategy, so it looks at the address of the connection itself, which must
    // belong to a mesh proxy.
    HTTP().Middlewares[proxies] = AllowList(meshProxies_);
    auto forwarded = AllowList(std::move(ips));
    // Depth 1 picks the rightmost address of the header, the one added by the proxy nearest to
    // this one. Entries further left may have been sent by the client, so they prove nothing about
    // where the request came from.
    forwarded.IPWhiteList->IPStrategy = dynamic::IPStrategy{.Depth = 1};
    HTTP().Middlewares[allow_list] = std::move(forwarded);
    auto out = mws;
    // Middlewares run in list order, so the proxy check has to stand before the allow list that
    // relies on the header. Calling this again for another port with the same names stores equal
    // entries once more.
    out.push_back(std::move(proxies));
    out.push_back(allow_list);
    return out;
  }

  const Provider& p_;
  // Not const, because errors are recorded on the services, targets and splits during the build.
  topology::Topology& t_;
  const std::vector<std::string>& meshProxies_;
  dynamic::Configuration cfg_;
};

// The provider is left unchanged, but the topology is not: after the call its records carry the
// errors met on the way, while the returned configuration holds what could be built.
dynamic::Configuration Provider::BuildConfig(topology::Topology& t,
                                             const std::vector<std::string>& mesh_proxies) const {
  return Build(*this, t, mesh_proxies).Run();
}

}  // namespace mesh::provider
