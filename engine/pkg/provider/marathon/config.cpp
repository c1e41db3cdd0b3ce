// Applications to dynamic configuration: settings and labels per application, one server per
// running and ready task, routers completed, and the applications merged.
#include <fmt/format.h>

#include <charconv>

#include "engine/pkg/config/label/label.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/constraints/constraints.h"
#include "engine/pkg/provider/constraints/keep.h"
#include "engine/pkg/provider/marathon/marathon.h"
#include "engine/pkg/provider/merge.h"
#include "engine/pkg/provider/router.h"
#include "platform/core/hostport.h"

namespace engine::provider::marathon {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = config::dynamic;

namespace {

// A decimal integer, with the parse error Go's strconv gives.
Result<int64_t> marathonAtoi(std::string_view text) {
  int64_t n = 0;
  // from_chars skips no leading blanks and takes no plus sign, so " 80" and "+80" are errors here.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops without an error at the first character that is no digit, so the comparison with
  // the end of the text is what rejects "80a".
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Failf("strconv.Atoi: parsing {:?}: {}", text,
                 ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  return n;
}

// The sources are tried in a fixed order and never mixed, because "index:N" counts within the one
// list returned here.
std::vector<int64_t> retrieveAvailablePorts(const mt::Application& app, const mt::Task& task) {
  if (!task.Ports.empty()) return task.Ports;
  if (app.PortDefinitions && !app.PortDefinitions->empty()) {
    std::vector<int64_t> out;
    for (const auto& d : *app.PortDefinitions) {
      // A definition without a port takes no index: 80, unset, 443 gives {80, 443}, so "index:1"
      // is 443. If no definition has a port the list stays empty, and the discovery ports are not
      // tried.
      if (d.Port) out.push_back(*d.Port);
    }
    return out;
  }
  if (app.IPAddressPerTask && app.IPAddressPerTask->Discovery && app.IPAddressPerTask->Discovery->Ports &&
      !app.IPAddressPerTask->Discovery->Ports->empty()) {
    std::vector<int64_t> out;
    for (const auto& p : *app.IPAddressPerTask->Discovery->Ports) out.push_back(p.Number);
    return out;
  }
  return {};
}

// Adds the application and task IDs to the error, since marathonFillServices logs it as the only
// reason why the task is skipped.
Result<std::string> getPort(const mt::Task& task, const mt::Application& app, const std::string& label_port) {
  auto port = processPorts(app, task, label_port);
  if (!port)
    return Failure(Error::Wrap(fmt::format("unable to process ports for {} {}", app.ID, task.ID), port.error()));
  return std::to_string(*port);
}

platform::tmpl::Value marathonRuleData(const std::string& name, const std::map<std::string, std::string>& labels) {
  platform::tmpl::Value::Map values;
  for (const auto& [k, v] : labels) values[k] = platform::tmpl::Value(v);
  return platform::tmpl::Value(platform::tmpl::Value::Map{{"Name", platform::tmpl::Value(name)},
                                                          {"Labels", platform::tmpl::Value(std::move(values))}});
}

}  // namespace

std::string getServiceName(const mt::Application& app) {
  std::string name = app.ID;
  // The leading slash has to go before the replacement, or "/shop/web" would become "_shop_web"
  // instead of "shop_web".
  if (name.starts_with('/')) name.erase(0, 1);
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::map<std::string, std::string> applicationLabels(const mt::Application& app) {
  std::map<std::string, std::string> labels = app.Labels.value_or(std::map<std::string, std::string>{});
  for (size_t i = 0; i < app.Constraints.size(); ++i) {
    std::string value;
    // The parts are joined with colons: {"rack_id", "CLUSTER", "rack-1"} as the first constraint
    // becomes "rack_id:CLUSTER:rack-1" under the prefix followed by "-0". A label the application
    // already has under that key is overwritten.
    for (const auto& part : app.Constraints[i]) value += (value.empty() ? "" : ":") + part;
    labels[fmt::format("{}-{}", constraints::kMarathonConstraintPrefix, i)] = value;
  }
  return labels;
}

Result<int64_t> processPorts(const mt::Application& app, const mt::Task& task, const std::string& label_port) {
  // An explicit number is used as it stands, without a look at the ports on offer, so it also
  // works for a task that offers none.
  if (!label_port.empty() && !label_port.starts_with("index:")) {
    auto port = marathonAtoi(label_port);
    if (!port) return Failure(port.error());
    if (*port <= 0) return Failf("explicitly specified port {} must be greater than zero", *port);
    return *port;
  }
  const auto ports = retrieveAvailablePorts(app, task);
  if (ports.empty()) return Failf("no port found");
  if (label_port.starts_with("index:")) {
    // For "index:1" the text after the colon is "1". A bare "index:" leaves an empty text, which
    // marathonAtoi rejects.
    auto index = marathonAtoi(std::string_view(label_port).substr(label_port.find(':') + 1));
    if (!index) return Failure(index.error());
    // The list is known not to be empty here, so size() - 1 cannot wrap around. The size is cast
    // to a signed type to compare with a signed index; two ports allow 0 and 1.
    if (*index < 0 || *index > static_cast<int64_t>(ports.size()) - 1) {
      return Failf("index {} must be within range (0, {})", *index, ports.size() - 1);
    }
    return ports[*index];
  }
  return ports.front();
}

Result<configuration> Provider::getConfiguration(const mt::Application& app) const {
  configuration conf;
  // The defaults are set before decoding, so a label replaces them and a missing label leaves
  // them. The index starts as the sentinel that getServerHost later tests for.
  conf.Enable = settings_.ExposedByDefault;
  conf.Marathon.IPAddressIdx = kUnsetIPAddressIdx;
  // Only the application's own labels are decoded here; the constraint pseudo-labels of
  // applicationLabels play no part in these settings.
  const auto own = app.Labels.value_or(std::map<std::string, std::string>{});
  config::parser::Labels labels(own.begin(), own.end());
  if (auto st =
          config::parser::Decode(labels, config::parser::Ref(conf), "drovane", {"drovane.marathon.", "drovane.enable"});
      !st) {
    return Failure(st.error());
  }
  return conf;
}

// The labels are those of applicationLabels, so the provider's constraint expression is given the
// placement constraints along with the real labels.
bool Provider::keepApplication(const Context& ctx, const configuration& extra,
                               const std::map<std::string, std::string>& labels) const {
  return constraints::KeepEnabledMatching(log::FromContext(ctx), extra.Enable, labels, settings_.Constraints,
                                          {.disabled = "Filtering disabled Marathon application",
                                           .pruned = "Marathon application filtered by constraint expression"});
}

bool Provider::taskFilter(const Context& ctx, const mt::Task& task, const mt::Application& app) const {
  if (task.State != "TASK_RUNNING") return false;
  std::shared_ptr<const readinessChecker> checker;
  {
    // Only the pointer is copied under the lock. The check then runs unlocked on an object that
    // stays alive even if a new connection attempt replaces readiness_.
    std::lock_guard l(mu_);
    checker = readiness_;
  }
  // The checker is null unless readiness checks are respected, and then every running task passes.
  if (checker && !checker->Do(task, app)) {
    log::FromContext(ctx).Infof("Filtering unready task {} from application {}", task.ID, app.ID);
    return false;
  }
  return true;
}

Result<std::string> Provider::getServerHost(const mt::Task& task, const mt::Application& app,
                                            const configuration& extra) const {
  // An application whose network list is present but empty has no container network: its
  // tasks are reached on their hosts.
  const bool container_network = app.Networks && !app.Networks->empty() && app.Networks->front().Mode == "container";
  // Only the first network counts. The task's host is used if that network is not a container one,
  // if the list is empty, if neither networks nor per-task addresses are set, or if the settings
  // force it. An application with per-task addresses but no network list goes on to the task's own
  // addresses.
  const bool own_host = (app.Networks && !app.Networks->empty() && !container_network) ||
                        (!app.Networks && !app.IPAddressPerTask) || (app.Networks && app.Networks->empty()) ||
                        settings_.ForceTaskHostname;
  if (own_host) {
    if (task.Host.empty()) return Failf("host is undefined for task {:?} app {:?}", task.ID, app.ID);
    return task.Host;
  }
  const auto count = task.IPAddresses.size();
  if (count == 0) return Failf("missing IP address for Marathon application {} on task {}", app.ID, task.ID);
  const auto idx = extra.Marathon.IPAddressIdx;
  // A task whose chosen address is empty could only give a server without a host.
  auto chosen = [&](const std::string& ip) -> Result<std::string> {
    if (ip.empty()) return Failf("empty IP address for Marathon application {} on task {}", app.ID, task.ID);
    return ip;
  };
  // With a single address there is nothing to choose, so the index is not looked at, even if a
  // label sets it out of range.
  if (count == 1) return chosen(task.IPAddresses.front().IPAddress);
  // The sentinel lies far below any plausible index, so a label of -1 is not taken for "unset" and
  // gets the range error below instead.
  if (idx == kUnsetIPAddressIdx) {
    return Failf("found {} task IP addresses but missing IP address index for Marathon application {} on task {}",
                 count, app.ID, task.ID);
  }
  // The sign is tested along with the upper bound because idx is signed and is used as a subscript
  // below. With two addresses, 0 and 1 pass.
  if (idx < 0 || idx >= static_cast<int64_t>(count)) {
    return Failf(
        "cannot use IP address index to select from {} task IP addresses for Marathon application {} on task {}", count,
        app.ID, task.ID);
  }
  return chosen(task.IPAddresses[idx].IPAddress);
}

namespace {

// The steps the three protocols share; only the records differ.
template <typename Section, typename DefaultServer, typename ServerOf>
Status marathonFillServices(const Context& ctx, const Provider& p, const mt::Application& app, Section& section,
                            DefaultServer default_server, ServerOf server_of) {
  // This is the normalized name, such as "shop_web", while the errors below quote the raw
  // application ID.
  const std::string name = getServiceName(app);
  auto svc_ctx = log::With(ctx, log::Str("ApplicationID", name));
  // Has to come before the loop, so that a service added here gets its servers like the decoded
  // ones.
  AddDefaultService(section, name);
  for (auto& [service_name, service] : section.Services) {
    // The load balancer is dereferenced from here on, so a service decoded without one ends the
    // whole section with an error.
    if (!service || !service->LoadBalancer) {
      return Failf("service {:?} of application {} has no load balancer", service_name, app.ID);
    }
    auto& lb = *service->LoadBalancer;
    // The first server decoded from the labels is no real server but a pattern: server_of reads
    // its port, and for HTTP its scheme, for every task. Any further servers from the labels are
    // dropped when the list is replaced below. The pattern is copied, so it does not depend on
    // that list.
    auto defaults = lb.Servers.empty() ? default_server() : lb.Servers.front();
    decltype(lb.Servers) servers;
    for (const auto& task : app.Tasks) {
      // Tasks that are not running or not ready are passed over without counting as errors.
      if (!p.taskFilter(svc_ctx, task, app)) continue;
      auto server = server_of(task, defaults);
      if (!server) {
        // A task without a usable host or port costs only its own server; the other tasks still
        // serve.
        log::FromContext(svc_ctx).Errorf("Skip task: {}", server.error().What());
        continue;
      }
      servers.push_back(std::move(*server));
    }
    // An error here can leave services earlier in the map already filled, so after a failure the
    // section is only partly built.
    if (servers.empty()) return Failf("no server for the service {}", service_name);
    lb.Servers = std::move(servers);
  }
  return Ok();
}

}  // namespace

Status Provider::buildServiceConfiguration(const Context& ctx, const mt::Application& app, const configuration& extra,
                                           dynamic::HTTPConfiguration& section) const {
  // Without a server in the labels the pattern has scheme "http" and an empty port, which makes
  // processPorts take the first port on offer.
  return marathonFillServices(
      ctx, *this, app, section, [] { return dynamic::Server{.Scheme = "http"}; },
      [&](const mt::Task& task, const dynamic::Server& defaults) -> Result<dynamic::Server> {
        auto host = getServerHost(task, app, extra);
        if (!host) return Failure(host.error());
        auto port = getPort(task, app, defaults.Port);
        if (!port) return Failure(port.error());
        return dynamic::Server{.URL =
                                   fmt::format("{}://{}", defaults.Scheme, platform::core::JoinHostPort(*host, *port))};
      });
}

Status Provider::buildTCPServiceConfiguration(const Context& ctx, const mt::Application& app,
                                              const configuration& extra, dynamic::TCPConfiguration& section) const {
  return marathonFillServices(
      ctx, *this, app, section, [] { return dynamic::TCPServer{}; },
      [&](const mt::Task& task, const dynamic::TCPServer& defaults) -> Result<dynamic::TCPServer> {
        auto host = getServerHost(task, app, extra);
        if (!host) return Failure(host.error());
        auto port = getPort(task, app, defaults.Port);
        if (!port) return Failure(port.error());
        return dynamic::TCPServer{.Address = platform::core::JoinHostPort(*host, *port)};
      });
}

Status Provider::buildUDPServiceConfiguration(const Context& ctx, const mt::Application& app,
                                              const configuration& extra, dynamic::UDPConfiguration& section) const {
  return marathonFillServices(
      ctx, *this, app, section, [] { return dynamic::UDPServer{}; },
      [&](const mt::Task& task, const dynamic::UDPServer& defaults) -> Result<dynamic::UDPServer> {
        auto host = getServerHost(task, app, extra);
        if (!host) return Failure(host.error());
        auto port = getPort(task, app, defaults.Port);
        if (!port) return Failure(port.error());
        return dynamic::UDPServer{.Address = platform::core::JoinHostPort(*host, *port)};
      });
}

dynamic::Configuration Provider::buildConfiguration(const Context& ctx,
                                                    const std::vector<mt::Application>& apps) const {
  // Keyed by the raw application ID, so Merge gets the applications in ID order however Marathon
  // listed them. If an ID came twice, the later entry would replace the earlier one.
  std::map<std::string, dynamic::Configuration> configurations;
  for (const auto& app : apps) {
    auto app_ctx = log::With(ctx, log::Str("applicationID", app.ID));
    auto logger = log::FromContext(app_ctx);
    // Decoded ahead of the filter, because the filter needs the Enable value. A label that cannot
    // be decoded costs only this application.
    auto extra = getConfiguration(app);
    if (!extra) {
      logger.Errorf("Skip application: {}", extra.error().What());
      continue;
    }
    // One label set serves the filter, the decoding of routers and services, and the default
    // rule's template data.
    const auto labels = applicationLabels(app);
    if (!keepApplication(app_ctx, *extra, labels)) continue;
    auto conf = config::label::DecodeConfiguration(labels);
    if (!conf) {
      logger.Error(conf.error().What());
      continue;
    }
    bool tcp_or_udp = false;
    // The sections are dereferenced without a null test, which relies on DecodeConfiguration
    // filling in all three.
    if (!conf->TCP->Routers.empty() || !conf->TCP->Services.empty()) {
      tcp_or_udp = true;
      if (auto st = buildTCPServiceConfiguration(app_ctx, app, *extra, *conf->TCP); !st) {
        logger.Error(st.error().What());
        continue;
      }
      // Routers are completed only after the services are built, so that they can refer to a
      // service added by default.
      BuildTCPRouterConfiguration(app_ctx, *conf->TCP);
    }
    if (!conf->UDP->Routers.empty() || !conf->UDP->Services.empty()) {
      tcp_or_udp = true;
      if (auto st = buildUDPServiceConfiguration(app_ctx, app, *extra, *conf->UDP); !st) {
        logger.Error(st.error().What());
      } else {
        BuildUDPRouterConfiguration(app_ctx, *conf->UDP);
      }
    }
    // An application with TCP or UDP labels and nothing for HTTP stops here, so it gets no default
    // HTTP service or router. One without any such labels has the flag unset and goes on, and is
    // served over HTTP by default. A lone HTTP middleware is enough to go on as well.
    if (tcp_or_udp && conf->HTTP->Routers.empty() && conf->HTTP->Middlewares.empty() && conf->HTTP->Services.empty()) {
      configurations[app.ID] = std::move(*conf);
      continue;
    }
    if (auto st = buildServiceConfiguration(app_ctx, app, *extra, *conf->HTTP); !st) {
      logger.Error(st.error().What());
      continue;
    }
    // Needs a successful Init, which parses the template dereferenced here. The name is the
    // normalized "shop_web", while the rule data carries the raw ID "/shop/web" as Name.
    BuildRouterConfiguration(app_ctx, *conf->HTTP, getServiceName(app), *defaultRuleTpl_,
                             marathonRuleData(app.ID, labels));
    configurations[app.ID] = std::move(*conf);
  }
  return Merge(ctx, std::move(configurations));
}

}  // namespace engine::provider::marathon
