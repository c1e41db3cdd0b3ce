// Items to dynamic configuration: labels decoded per item, default services, one server per
// service at the item's address, routers completed, and the items merged.
#include <fmt/format.h>

#include <charconv>

#include "engine/pkg/config/label/label.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/constraints/keep.h"
#include "engine/pkg/provider/docker/docker.h"
#include "engine/pkg/provider/merge.h"
#include "engine/pkg/provider/normalize.h"
#include "engine/pkg/provider/router.h"
#include "platform/core/hostport.h"

namespace engine::provider::docker {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = config::dynamic;

namespace {

// The value of each label in order; the first one missing or empty is reported.
Result<std::vector<std::string>> getStringMultipleStrict(const std::map<std::string, std::string>& labels,
                                                         std::initializer_list<std::string_view> names) {
  // The result keeps the order of names, and getServiceName relies on that to read the project at
  // 0 and the service at 1. An empty value counts as missing, so a caller gets either the full
  // list or an error.
  std::vector<std::string> out;
  for (auto name : names) {
    auto it = labels.find(std::string(name));
    if (it == labels.end() || it->second.empty()) return Failf("label not found: {}", name);
    out.push_back(it->second);
  }
  return out;
}

constexpr std::string_view kLabelComposeProject = "com.docker.compose.project";
constexpr std::string_view kLabelComposeService = "com.docker.compose.service";

// Reads the number before the slash: "8080/tcp" gives 8080. Without a slash, find gives npos and
// substr keeps the whole key. A text that does not start with a number, or a number too large for
// int, gives -1, which getPort skips.
int portNumber(std::string_view key) {
  auto slash = key.find('/');
  std::string_view num = key.substr(0, slash);
  int n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  return ec == std::errc() ? n : -1;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for a negative char value other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::string getServiceName(const dockerData& item) {
  std::string raw = item.ServiceName;
  if (auto values = getStringMultipleStrict(item.Labels, {kLabelComposeProject, kLabelComposeService})) {
    // Both Compose labels are needed, otherwise ServiceName stands. Project "shop" and service
    // "web" give "web_shop", which Normalize then turns into the final name.
    raw = (*values)[1] + "_" + (*values)[0];
  }
  return Normalize(raw);
}

std::string getPort(const dockerData& item, const std::string& label_port) {
  if (!label_port.empty()) return label_port;
  // The map sorts its keys as text, which puts "443/tcp" before "80/tcp", so the whole map is
  // scanned and compared as numbers; here 80 is the result. Minus one means nothing found yet, and
  // if it stays so the port is empty.
  int lowest = -1;
  for (const auto& [key, bindings] : item.NetworkSettings.Ports) {
    int n = portNumber(key);
    if (n >= 0 && (lowest < 0 || n < lowest)) lowest = n;
  }
  return lowest < 0 ? std::string() : std::to_string(lowest);
}

// Settles the container port first, by the rule of getPort, and then looks up the host side of
// that same port. The protocol is not known here, so both the TCP and the UDP key match, and the
// first in map order that has a binding is used.
Result<platform::docker::PortBinding> Provider::getPortBinding(const dockerData& item,
                                                               const std::string& label_port) const {
  const std::string port = getPort(item, label_port);
  for (const auto& [key, bindings] : item.NetworkSettings.Ports) {
    if (!equalFold(key, port + "/TCP") && !equalFold(key, port + "/UDP")) continue;
    // A port that is exposed but not published has no bindings; the search goes on, since the same
    // number may be published under the other protocol.
    if (!bindings.empty()) return bindings.front();
  }
  return Failf("unable to find the external IP:Port for the container {:?}", item.Name);
}

// Tries the network named in the item's settings, then the container whose network is shared, then
// the first network there is. Failure is an empty string with a log line, not an error; getIPPort
// makes the error out of it.
std::string Provider::getIPAddress(const Context& ctx, const dockerData& item) const {
  auto logger = log::FromContext(ctx);
  const auto& networks = item.NetworkSettings.Networks;
  if (!item.ExtraConf.Docker.Network.empty() && !networks.empty()) {
    // A network found by name ends the search. Only a name that is not among the item's networks
    // falls through to the steps below.
    if (auto it = networks.find(item.ExtraConf.Docker.Network); it != networks.end()) return it->second.Addr;
    logger.Warnf(
        "Could not find network named '{}' for container '{}'! Maybe you're missing the project's prefix in the "
        "label? Defaulting to first available network.",
        item.ExtraConf.Docker.Network, item.Name);
  }
  const std::string& mode = item.NetworkSettings.NetworkMode;
  if (mode.starts_with("container:")) {
    // A mode of "container:abc" leaves "abc" here. The address belongs to that container, so it is
    // inspected and its own address is looked up in place of the item's.
    const std::string other = mode.substr(std::string_view("container:").size());
    auto client = createClient(ctx);
    if (!client) {
      logger.Warnf("Unable to get IP address: {}", client.error().What());
      return "";
    }
    auto inspected = (*client)->ContainerInspect(ctx, other);
    if (!inspected) {
      logger.Warnf("Unable to get IP address for container {} : Failed to inspect container ID {}, error: {}",
                   item.Name, other, inspected.error().What());
      return "";
    }
    dockerData shared = parseContainer(*inspected);
    auto extra = getConfiguration(shared);
    if (!extra) {
      logger.Warnf("Unable to get IP address for container {} : failed to get extra configuration for container {}: {}",
                   item.Name, other, extra.error().What());
      return "";
    }
    shared.ExtraConf = *extra;
    // The other container's own setting goes first: getConfiguration has already applied its label
    // and the provider's default, so the item's network is used only where both are empty.
    if (shared.ExtraConf.Docker.Network.empty()) shared.ExtraConf.Docker.Network = item.ExtraConf.Docker.Network;
    // The shared container cannot itself share a third one's network in a loop: an engine only
    // lets a container join a network namespace that owns one.
    return getIPAddress(ctx, shared);
  }
  // Returns in the first round. The map is sorted, so this is the network whose name comes first
  // as text, and the choice stays the same from one rebuild to the next.
  for (const auto& [name, net] : networks) return net.Addr;
  logger.Warn("Unable to find the IP address.");
  return "";
}

Result<std::pair<std::string, std::string>> Provider::getIPPort(const Context& ctx, const dockerData& item,
                                                                const std::string& label_port) const {
  std::string ip, port;
  bool chosen = false;
  if (settings_.UseBindPortIP) {
    auto binding = getPortBinding(item, label_port);
    if (!binding) {
      log::FromContext(ctx).Infof("Unable to find a binding for container {:?}, falling back on its internal IP/Port.",
                                  item.Name);
    } else if (binding->HostIP == "0.0.0.0" || binding->HostIP.empty()) {
      log::FromContext(ctx).Infof(
          "Cannot determine the IP address (got {:?}) for {:?}'s binding, falling back on its internal IP/Port.",
          binding->HostIP, item.Name);
    } else {
      ip = binding->HostIP;
      port = binding->HostPort;
      chosen = true;
    }
  }
  if (!chosen) {
    ip = getIPAddress(ctx, item);
    port = getPort(item, label_port);
  }
  // Only the address is checked here. An empty port is passed on, and addServerTo reports it.
  if (ip.empty())
    return Failf("unable to find the IP address for the container {:?}: the server is ignored", item.Name);
  return std::pair{ip, port};
}

namespace {

// addServer, addServerTCP and addServerUDP share their steps; only the server record differs.
template <typename LB, typename Make, typename Write>
Status addServerTo(std::optional<LB>& lb, Make make_server, Write write,
                   const std::function<Result<std::pair<std::string, std::string>>(const std::string&)>& ip_port) {
  if (!lb) return Failf("load-balancer is not defined");
  std::string label_port;
  if (!lb->Servers.empty()) {
    // The port from the labels is only an input to the choice of address. It is taken out of the
    // record and cleared, since the finished address already contains the port.
    label_port = lb->Servers.front().Port;
    lb->Servers.front().Port.clear();
  }
  auto chosen = ip_port(label_port);
  if (!chosen) return Failure(chosen.error());
  // The labels may have described a server without an address, for example only its port or
  // scheme; that record is kept and completed. A new one with the protocol's defaults is made only
  // when there is none. The address goes to the first server.
  if (lb->Servers.empty()) lb->Servers.push_back(make_server());
  if (chosen->second.empty()) return Failf("port is missing");
  write(lb->Servers.front(), platform::core::JoinHostPort(chosen->first, chosen->second));
  return Ok();
}

// Runs fill on the load balancers of one section, whichever protocol it belongs to. The service
// name goes into the log context and into the error, so a failure deep in the address lookup still
// tells which service it was for.
template <typename Section, typename Fill>
Status fillServices(const Context& ctx, Section& section, Fill fill) {
  return EachLoadBalancer(section, [&](const std::string& name, auto& lb) -> Status {
    auto st = fill(log::With(ctx, log::Str("serviceName", name)), lb);
    if (!st) return Failure(Error::Wrap(fmt::format("service {:?} error", name), st.error()));
    return Ok();
  });
}

}  // namespace

Status Provider::buildServiceConfiguration(const Context& ctx, const dockerData& item,
                                           dynamic::HTTPConfiguration& section) const {
  // This must come before fillServices, so that a service added here is also visited and gets its
  // server.
  AddDefaultService(section, getServiceName(item));
  return fillServices(ctx, section, [&](const Context& c, std::optional<dynamic::ServersLoadBalancer>& lb) {
    auto ip_port = [&](const std::string& port) { return getIPPort(c, item, port); };
    return addServerTo(
        lb, [] { return dynamic::Server{.Scheme = "http"}; },
        [](dynamic::Server& s, const std::string& hp) {
          s.URL = s.Scheme + "://" + hp;
          s.Scheme.clear();
        },
        ip_port);
  });
}

Status Provider::buildTCPServiceConfiguration(const Context& ctx, const dockerData& item,
                                              dynamic::TCPConfiguration& section) const {
  AddDefaultService(section, getServiceName(item));
  return fillServices(ctx, section, [&](const Context& c, std::optional<dynamic::TCPServersLoadBalancer>& lb) {
    auto ip_port = [&](const std::string& port) { return getIPPort(c, item, port); };
    return addServerTo(
        lb, [] { return dynamic::TCPServer{}; }, [](dynamic::TCPServer& s, const std::string& hp) { s.Address = hp; },
        ip_port);
  });
}

Status Provider::buildUDPServiceConfiguration(const Context& ctx, const dockerData& item,
                                              dynamic::UDPConfiguration& section) const {
  AddDefaultService(section, getServiceName(item));
  return fillServices(ctx, section, [&](const Context& c, std::optional<dynamic::UDPServersLoadBalancer>& lb) {
    auto ip_port = [&](const std::string& port) { return getIPPort(c, item, port); };
    return addServerTo(
        lb, [] { return dynamic::UDPServer{}; }, [](dynamic::UDPServer& s, const std::string& hp) { s.Address = hp; },
        ip_port);
  });
}

bool Provider::keepContainer(const Context& ctx, const dockerData& item) const {
  auto logger = log::FromContext(ctx);
  if (!constraints::KeepEnabledMatching(
          logger, item.ExtraConf.Enable, item.Labels, settings_.Constraints,
          {.disabled = "Filtering disabled container", .pruned = "Container pruned by constraint expression"})) {
    return false;
  }
  // Health is empty for a container without a health check and for Swarm items, and these pass. A
  // container that is still starting is left out for now; its next health event makes connectOnce
  // list and build again.
  if (!item.Health.empty() && item.Health != "healthy") {
    logger.Debug("Filtering unhealthy or starting container");
    return false;
  }
  return true;
}

dynamic::Configuration Provider::buildConfiguration(const Context& ctx, const std::vector<dockerData>& items) const {
  std::map<std::string, dynamic::Configuration> configurations;
  for (const auto& item : items) {
    const std::string service_name = getServiceName(item);
    // The ID keeps items of the same service apart: two replicas become "web-a1" and "web-b2", and
    // both reach Merge instead of one replacing the other.
    const std::string key = service_name + "-" + item.ID;
    auto item_ctx = log::With(ctx, log::Str("container", key));
    auto logger = log::FromContext(item_ctx);
    // The filter runs before the labels are decoded, so a disabled container with bad labels
    // causes no decoding error in the log.
    if (!keepContainer(item_ctx, item)) continue;

    auto conf = config::label::DecodeConfiguration(item.Labels);
    if (!conf) {
      // A bad item is logged and left out alone, so one container with wrong labels does not take
      // the routes of the others away.
      logger.Error(conf.error().What());
      continue;
    }
    platform::tmpl::Value::Map labels;
    for (const auto& [k, v] : item.Labels) labels[k] = platform::tmpl::Value(v);
    // This is what the default rule template can use: Name, which is the normalised service name,
    // and the item's Labels.
    platform::tmpl::Value data(platform::tmpl::Value::Map{{"Name", platform::tmpl::Value(service_name)},
                                                          {"Labels", platform::tmpl::Value(std::move(labels))}});
    // The builders hold references to item and item_ctx, so they are valid only within this round
    // of the loop.
    const ItemServiceBuilders build{
        .tcp = [&](dynamic::TCPConfiguration& c) { return buildTCPServiceConfiguration(item_ctx, item, c); },
        .udp = [&](dynamic::UDPConfiguration& c) { return buildUDPServiceConfiguration(item_ctx, item, c); },
        .http = [&](dynamic::HTTPConfiguration& c) { return buildServiceConfiguration(item_ctx, item, c); },
    };
    // The template is dereferenced without a test, so Init must have filled it before the first
    // build. A false result leaves the item out.
    if (!BuildItemConfiguration(item_ctx, ctx, *conf, build, service_name, *defaultRuleTpl_, data)) continue;
    configurations[key] = std::move(*conf);
  }
  return Merge(ctx, std::move(configurations));
}

}  // namespace engine::provider::docker
