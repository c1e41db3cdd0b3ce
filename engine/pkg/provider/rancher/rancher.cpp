/*
 * Turns the stacks of a Rancher metadata service into dynamic configurations and sends them on the
 * provider's queue. Provide starts one pool task, in which operation connects, sends a first
 * configuration through update and then, if watching, follows the version by long poll or by
 * interval. Each update reads all stacks afresh, makes one record per service, drops the unwanted
 * ones, builds servers from the container addresses and merges the rest. Init has to succeed
 * before this, because buildConfiguration dereferences the rule template it parses; after that the
 * task reads the provider's members without changing them.
 */
#include "engine/pkg/provider/rancher/rancher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ranges>

#include "engine/pkg/config/label/label.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/constraints/keep.h"
#include "engine/pkg/provider/merge.h"
#include "engine/pkg/provider/retry.h"
#include "engine/pkg/provider/router.h"
#include "engine/pkg/types/duration.h"
#include "platform/core/hostport.h"

namespace engine::provider::rancher {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = config::dynamic;
namespace md = lib::metadata;

namespace {

// Passes the metadata client's lines straight to the process log rather than to a context logger,
// so they do not go through the logger that carries the providerName field.
md::Logger processLogger() {
  return md::Logger{.Error = [](const std::string& l) { log::Error(l); },
                    .Debug = [](const std::string& l) { log::Debug(l); }};
}

}  // namespace

Status Provider::Init() { return ParseDefaultRule(defaultRuleTpl_, settings_.DefaultRule); }

Result<std::string> Provider::SettingsJSON() const { return config::parser::MarshalJSON(settings_); }

// Returns Ok as soon as the task is queued, so a connection failure shows up in the log and not in
// the returned status. The task captures this provider and the queue by reference; both must
// outlive it.
Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  pool.GoCtx([this, &out](const Context& pool_ctx) {
    const Context ctx = log::With(pool_ctx, log::Str("providerName", std::string(kProviderName)));
    if (auto st = RetryConnection(ctx, ctx, [&] { return operation(ctx, out); }); !st) {
      log::FromContext(ctx).Errorf("Cannot connect to Provider server: {}", st.error().What());
    }
  });
  return Ok();
}

// Runs one connection from start to end. A failed connect is returned to RetryConnection, while
// errors met after that are logged by update and intervalPoll and do not end the operation.
Status Provider::operation(const Context& ctx, MessageChan& out) const {
  auto logger = log::FromContext(ctx);
  auto client = md::NewClientAndWait(metadataURL(), processLogger());
  if (!client) {
    logger.Errorf("Failed to create Rancher metadata service client: {}", client.error().What());
    logger.Errorf("Failed to create the metadata client metadata service: {}", client.error().What());
    return Failure(client.error());
  }
  // Sent before any watching starts, so a provider with Watch off still delivers one
  // configuration.
  update(ctx, **client, out);
  // The long poll callback ignores the version it is given and reads the stacks again. It captures
  // the client of this frame by reference, so it must not run once operation has returned.
  if (settings_.Watch) {
    if (settings_.IntervalPoll) {
      intervalPoll(ctx, **client, out);
    } else {
      (*client)->OnChangeCtx(ctx, settings_.RefreshSeconds, [&](const std::string&) { update(ctx, **client, out); });
    }
  }
  return Ok();
}

void Provider::update(const Context& ctx, md::Client& client, MessageChan& out) const {
  auto logger = log::FromContext(ctx);
  auto stacks = client.GetStacks();
  // When the query fails nothing is sent, as opposed to sending an empty configuration, which
  // would remove the routers and services already delivered.
  if (!stacks) {
    logger.Errorf("Failed to query Rancher metadata service: {}", stacks.error().What());
    return;
  }
  auto services = parseMetadataSourcedRancherData(ctx, *stacks);
  // The log line is built from the records before keepService runs, so disabled and pruned
  // services are listed too. Those skipped because their labels did not decode are not.
  std::string listed;
  for (const auto& s : services) {
    listed += fmt::format(
        "{}{{Name:{} Labels:map[{}] Containers:[{}] Health:{} State:{} Port:{} ExtraConf:{{Enable:{}}}}}",
        listed.empty() ? "" : " ", s.Name,
        fmt::join(s.Labels | std::views::transform([](const auto& kv) { return kv.first + ":" + kv.second; }), " "),
        fmt::join(s.Containers, " "), s.Health, s.State, s.Port, s.ExtraConf.Enable);
  }
  logger.Infof("Received Rancher data [{}]", listed);
  out.Send(
      dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = buildConfiguration(ctx, services)},
      ctx);
}

// Compares the version at each tick and updates when it differs from the last one seen. Since that
// starts out empty, the first tick with a non-empty version sends again even if nothing has
// changed since the first update.
void Provider::intervalPoll(const Context& ctx, md::Client& client, MessageChan& out) const {
  std::string last;
  // Zero or a negative setting falls back to 15 seconds, which keeps the loop from spinning
  // without a pause.
  const auto period = std::chrono::seconds(settings_.RefreshSeconds > 0 ? settings_.RefreshSeconds : 15);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (ctx.WaitFor(next > now ? next - now : std::chrono::nanoseconds::zero())) return;
    next += period;
    // Keeps missed ticks from piling up after slow work. With a period of 15 s and a tick at 15
    // that runs until 100, the next tick comes at once and moves next from 45 to 100; one more
    // follows at once, and then the schedule goes on at 115.
    if (auto after = std::chrono::steady_clock::now(); next < after) next = after;
    auto version = client.GetVersion();
    if (!version) {
      log::FromContext(ctx).Errorf("Failed to create Rancher metadata service client: {}", version.error().What());
      continue;
    }
    if (*version != last) {
      update(ctx, client, out);
      last = *version;
    }
  }
}

// An empty health state or state counts as acceptable, so a container that reports neither is
// kept. Health is tested first: a container that fails both tests is logged for its health alone.
bool containerFilter(const Context& ctx, const std::string& name, const std::string& health_state,
                     const std::string& state) {
  auto logger = log::FromContext(ctx);
  if (!health_state.empty() && health_state != "healthy" && health_state != "updating-healthy") {
    logger.Debugf("Filtering container {} with healthState of {}", name, health_state);
    return false;
  }
  if (!state.empty() && state != "running" && state != "updating-running" && state != "upgraded") {
    logger.Debugf("Filtering container {} with state of {}", name, state);
    return false;
  }
  return true;
}

std::string getServicePort(const rancherData& service) {
  std::string port = service.Port.substr(0, service.Port.find('/'));
  if (auto first = port.find(':'); first != std::string::npos) {
    auto second = port.find(':', first + 1);
    return port.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  return port;
}

Result<configuration> Provider::getConfiguration(const rancherData& service) const {
  configuration conf;
  // Set before decoding, so that ExposedByDefault holds unless the "drovane.enable" label
  // overrides it.
  conf.Enable = settings_.ExposedByDefault;
  config::parser::Labels labels(service.Labels.begin(), service.Labels.end());
  if (auto st =
          config::parser::Decode(labels, config::parser::Ref(conf), "drovane", {"drovane.rancher.", "drovane.enable"});
      !st) {
    return Failure(st.error());
  }
  return conf;
}

std::vector<rancherData> Provider::parseMetadataSourcedRancherData(const Context& ctx,
                                                                   const std::vector<md::Stack>& stacks) const {
  std::vector<rancherData> out;
  for (const auto& stack : stacks) {
    for (const auto& service : stack.Services) {
      auto svc_ctx = log::With(ctx, log::Str("stack", stack.Name), log::Str("service", service.Name));
      auto logger = log::FromContext(svc_ctx);
      rancherData data;
      for (const auto& spec : service.Ports) logger.Debugf("Set Port {}", spec);
      // The first mapping is the one used for servers; the others appear in the debug log alone.
      if (!service.Ports.empty()) data.Port = service.Ports.front();
      for (const auto& c : service.Containers) {
        if (containerFilter(svc_ctx, c.Name, c.HealthState, c.State)) data.Containers.push_back(c.PrimaryIp);
      }
      // Joining service and stack keeps services of the same name in different stacks apart: "web"
      // in "shop" becomes "web_shop". This name is also the key of the default service.
      data.Name = service.Name + "_" + stack.Name;
      data.State = service.State;
      data.Labels = service.Labels;
      // Needs data.Labels to be filled in already. A decoding error skips this one service and
      // leaves the others in place.
      auto extra = getConfiguration(data);
      if (!extra) {
        logger.Errorf("Skip container {}: {}", data.Name, extra.error().What());
        continue;
      }
      data.ExtraConf = *extra;
      out.push_back(std::move(data));
    }
  }
  return out;
}

// Tests enablement and constraints before the state. With the health filter on, an empty state
// still passes; with it off, the state is not looked at.
bool Provider::keepService(const Context& ctx, const rancherData& service) const {
  auto logger = log::FromContext(ctx);
  if (!constraints::KeepEnabledMatching(
          logger, service.ExtraConf.Enable, service.Labels, settings_.Constraints,
          {.disabled = "Filtering disabled service.", .pruned = "Service pruned by constraint expression"})) {
    return false;
  }
  if (settings_.EnableServiceHealthFilter && !service.State.empty() && service.State != "active" &&
      service.State != "updating-active" && service.State != "upgraded" && service.State != "upgrading") {
    logger.Debugf("Filtering service {} with state of {} \n", service.Name, service.State);
    return false;
  }
  return true;
}

namespace {

// addServers, addServerTCP and addServerUDP: one server per container at the label port, else
// the service's port.
template <typename LB, typename Make, typename Write>
Status rancherAddServers(const Context& ctx, const rancherData& service, std::optional<LB>& lb, Make make,
                         Write write) {
  log::FromContext(ctx).Debugf("Trying to add servers for service  {} \n", service.Name);
  if (!lb) return Failf("service {} has no load balancer", service.Name);
  // A port set by label sits on the first server entry, so it is read before a default server is
  // added for an empty list. It takes precedence over the port from the service's mapping.
  std::string label_port;
  if (!lb->Servers.empty()) label_port = lb->Servers.front().Port;
  std::string port = getServicePort(service);
  if (lb->Servers.empty()) lb->Servers.push_back(make());
  if (!label_port.empty()) {
    port = label_port;
    lb->Servers.front().Port.clear();
  }
  // Checked before the containers are looked at, so a service without a port fails even if it has
  // no containers. With a port and no containers, the load balancer stays with an empty server
  // list.
  if (port.empty()) return Failf("port is missing");
  auto first = lb->Servers.front();
  decltype(lb->Servers) servers;
  for (const auto& addr : service.Containers) {
    servers.push_back(write(first, platform::core::JoinHostPort(addr, port)));
  }
  lb->Servers = std::move(servers);
  return Ok();
}

}  // namespace

Status Provider::buildServiceConfiguration(const Context& ctx, const rancherData& service,
                                           dynamic::HTTPConfiguration& section) const {
  AddDefaultService(section, service.Name);
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::ServersLoadBalancer>& lb) {
    return rancherAddServers(
        ctx, service, lb, [] { return dynamic::Server{.Scheme = "http"}; },
        [](const dynamic::Server& first, const std::string& hp) {
          return dynamic::Server{.URL = first.Scheme + "://" + hp};
        });
  });
}

Status Provider::buildTCPServiceConfiguration(const Context& ctx, const rancherData& service,
                                              dynamic::TCPConfiguration& section) const {
  AddDefaultService(section, service.Name);
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::TCPServersLoadBalancer>& lb) {
    return rancherAddServers(
        ctx, service, lb, [] { return dynamic::TCPServer{}; },
        [](const dynamic::TCPServer&, const std::string& hp) { return dynamic::TCPServer{.Address = hp}; });
  });
}

Status Provider::buildUDPServiceConfiguration(const Context& ctx, const rancherData& service,
                                              dynamic::UDPConfiguration& section) const {
  AddDefaultService(section, service.Name);
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::UDPServersLoadBalancer>& lb) {
    return rancherAddServers(
        ctx, service, lb, [] { return dynamic::UDPServer{}; },
        [](const dynamic::UDPServer&, const std::string& hp) { return dynamic::UDPServer{.Address = hp}; });
  });
}

// Handles each service on its own: one that is filtered out, has labels that do not decode or
// cannot be built is left out, and the rest still reach Merge. The map is keyed by service name,
// so the merge order follows the names and not the order of the stacks.
dynamic::Configuration Provider::buildConfiguration(const Context& ctx,
                                                    const std::vector<rancherData>& services) const {
  std::map<std::string, dynamic::Configuration> configurations;
  for (const auto& service : services) {
    auto svc_ctx = log::With(ctx, log::Str("service", service.Name));
    auto logger = log::FromContext(svc_ctx);
    if (!keepService(ctx, service)) continue;
    auto conf = config::label::DecodeConfiguration(service.Labels);
    if (!conf) {
      logger.Error(conf.error().What());
      continue;
    }
    // Name and Labels are the two values the default rule template can use.
    platform::tmpl::Value::Map labels;
    for (const auto& [k, v] : service.Labels) labels[k] = platform::tmpl::Value(v);
    platform::tmpl::Value data(platform::tmpl::Value::Map{{"Name", platform::tmpl::Value(service.Name)},
                                                          {"Labels", platform::tmpl::Value(std::move(labels))}});
    const ItemServiceBuilders build{
        .tcp = [&](dynamic::TCPConfiguration& c) { return buildTCPServiceConfiguration(svc_ctx, service, c); },
        .udp = [&](dynamic::UDPConfiguration& c) { return buildUDPServiceConfiguration(svc_ctx, service, c); },
        .http = [&](dynamic::HTTPConfiguration& c) { return buildServiceConfiguration(ctx, service, c); },
    };
    if (!BuildItemConfiguration(svc_ctx, ctx, *conf, build, service.Name, *defaultRuleTpl_, data)) continue;
    configurations[service.Name] = std::move(*conf);
  }
  return Merge(ctx, std::move(configurations));
}

// Ties the key "enable" to the Enable field, which is how "drovane.enable" reaches it in
// getConfiguration.
OMBRIX_DESCRIBE(configuration, "rancher.configuration", .Field<&configuration::Enable>("Enable", {.key = "enable"}))

}  // namespace engine::provider::rancher
