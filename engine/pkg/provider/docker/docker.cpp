/*
 * Keeps the link to the Docker engine and turns what it reports into configurations. Provide
 * starts a pool task in which run repeats connectOnce through RetryConnection; each attempt makes
 * a new client, lists the items, sends a configuration and, when watching, stays to follow events
 * or to poll. The listings produce dockerData records, completed with the settings
 * getConfiguration reads from labels, and buildConfiguration turns them into the message. Each
 * message is a full rebuild, not a change to the last one. Init has to come before Provide,
 * because the build uses the rule template it parses.
 */
#include "engine/pkg/provider/docker/docker.h"

#include <fmt/format.h>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/retry.h"
#include "engine/pkg/provider/router.h"
#include "engine/pkg/types/client_tls.h"
#include "engine/pkg/version/version.h"
#include "platform/core/deferred.h"
#include "platform/docker/connhelper.h"

namespace engine::provider::docker {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dk = platform::docker;

namespace {

constexpr std::string_view kSwarmNetworkScopeVersion = "1.29";

Context providerContext(const Context& ctx) {
  return log::With(ctx, log::Str("providerName", std::string(kProviderName)));
}

}  // namespace

Status Provider::Init() { return ParseDefaultRule(defaultRuleTpl_, settings_.DefaultRule); }

Result<std::string> Provider::SettingsJSON() const {
  // The start line logs these settings: a client key given as content stays out of the log.
  auto copy = settings_;
  // Only a key given as content is masked; a file name stays readable in the log. The change is
  // made on the copy, so settings_ keeps the real key for createClient.
  if (copy.TLS && !copy.TLS->Key.empty() && copy.TLS->Key.find("-----BEGIN") != std::string::npos) {
    copy.TLS->Key = std::string(config::dynamic::kMaskedSecret);
  }
  return config::parser::MarshalJSON(copy);
}

Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  // The task holds this, out and pool without owning them, so all three must outlive it.
  // Connection errors come later and are logged by run, so the Ok below only means that the task
  // was handed over.
  pool.GoCtx([this, &out, &pool](const Context& ctx) { run(providerContext(ctx), out, pool); });
  return Ok();
}

Result<std::shared_ptr<dk::Client>> Provider::createClient(const Context& ctx) const {
  dk::ClientOptions options;
  options.Host = settings_.Endpoint;
  options.UserAgent = "Drovane " + std::string(version::Version);
  options.APIVersion = "1.24";
  auto helper = dk::GetConnectionHelper(settings_.Endpoint);
  if (!helper) return Failure(helper.error());
  // There are two levels here: the result fails when the helper could not be worked out, while an
  // empty helper inside a good result means a direct connection, which goes on to the TLS
  // settings.
  if (*helper) {
    // Through ssh: the remote engine's own CLI relays the bytes, so TLS has no part here.
    options.Host = (*helper)->Host;
    options.Dial = (*helper)->Dialer;
    return dk::Client::New(std::move(options));
  }
  if (settings_.TLS) {
    auto tls = types::CreateTLSConfig(providerContext(ctx), &*settings_.TLS);
    if (!tls) return Failure(tls.error());
    options.TLS = *tls;
  }
  return dk::Client::New(std::move(options));
}

void Provider::run(const Context& ctx, MessageChan& out, safe::Pool& pool) const {
  // A failed attempt goes back to RetryConnection, which decides on the next one. An error that
  // arrives here is final: it is logged and the task ends.
  if (auto st = RetryConnection(ctx, ctx, [&] { return connectOnce(ctx, out, pool); }); !st) {
    log::FromContext(ctx).Errorf("Cannot connect to docker server {}", st.error().What());
  }
}

Status Provider::connectOnce(const Context& parent, MessageChan& out, safe::Pool& pool) const {
  auto [ctx, cancel] = platform::core::WithCancel(parent);
  // Cancels the attempt's own context on every way out, so that calls still bound to it end with
  // the attempt and do not run on beside the next one.
  platform::core::Deferred cancel_on_exit(cancel);
  auto logger = log::FromContext(ctx);

  auto client = createClient(ctx);
  if (!client) {
    logger.Errorf("Failed to create a client for docker, error: {}", client.error().What());
    return Failure(client.error());
  }
  auto& c = **client;
  // The first request of the attempt, so an engine that cannot be reached is noticed here, before
  // anything is listed.
  auto version = c.ServerVersion(ctx);
  if (!version) {
    logger.Errorf("Failed to retrieve information of the docker client and server host: {}", version.error().What());
    return Failure(version.error());
  }
  logger.Debugf("Provider connection established with docker {} (API {})", version->Version, version->APIVersion);

  auto list = [&]() { return settings_.SwarmMode ? listServices(ctx, c) : listContainers(ctx, c); };
  auto items = list();
  if (!items) {
    if (settings_.SwarmMode) {
      logger.Errorf("Failed to list services for docker swarm mode, error {}", items.error().What());
    } else {
      logger.Errorf("Failed to list containers for docker, error {}", items.error().What());
    }
    return Failure(items.error());
  }
  // Sent before Watch is looked at, so the first configuration goes out in both modes. With Watch
  // off the attempt then ends with Ok and no later change is followed.
  out.Send(config::dynamic::Message{.ProviderName = std::string(kProviderName),
                                    .Configuration = buildConfiguration(ctx, *items)},
           ctx);
  if (!settings_.Watch) return Ok();

  if (settings_.SwarmMode) {
    // The polling runs as a task of the pool; this attempt waits for its verdict.
    struct Verdict {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<Error> err;
    };
    // Owned by both sides, the polling task and this attempt, so the mutex and the condition
    // variable live until the later of the two lets go.
    auto verdict = std::make_shared<Verdict>();
    const auto interval = settings_.SwarmModeRefreshSeconds.Std();
    // The client is captured as a shared pointer, not through the local reference c, so the task
    // itself keeps it alive. Its context is the pool's, which ends the polling when the pool
    // stops.
    pool.GoCtx([this, verdict, interval, client = *client, &out](const Context& pool_ctx) {
      auto poll_ctx = providerContext(pool_ctx);
      auto finish = [&](std::optional<Error> err) {
        std::lock_guard lock(verdict->mu);
        verdict->done = true;
        verdict->err = std::move(err);
        verdict->cv.notify_all();
      };
      for (;;) {
        // The wait comes first because a listing has just been sent. A true result means the
        // context ended during the wait; that is a normal stop, so no error is stored and the
        // attempt returns Ok.
        if (poll_ctx.WaitFor(interval)) return finish(std::nullopt);
        auto polled = listServices(poll_ctx, *client);
        if (!polled) {
          log::FromContext(poll_ctx).Errorf("Failed to list services for docker, error {}", polled.error().What());
          // One failed poll ends the task. The error becomes the result of the attempt, which lets
          // RetryConnection start again with a new client.
          return finish(polled.error());
        }
        out.Send(config::dynamic::Message{.ProviderName = std::string(kProviderName),
                                          .Configuration = buildConfiguration(poll_ctx, *polled)},
                 poll_ctx);
      }
    });
    std::unique_lock lock(verdict->mu);
    // The test of done covers both a wake-up without cause and a task that finished before the
    // wait began.
    verdict->cv.wait(lock, [&] { return verdict->done; });
    if (verdict->err) return Failure(*verdict->err);
    return Ok();
  }

  auto st = c.Events(ctx, {{"type", {"container"}}}, [&](const dk::Event& event) {
    // The health action is matched by its beginning because the engine adds the state to it, as in
    // "health_status: healthy". Returning true keeps the stream open.
    if (event.Action != "start" && event.Action != "die" && !event.Action.starts_with("health_status")) return true;
    logger.Debugf("Provider event received {}", event.Raw);
    auto relisted = listContainers(ctx, c);
    if (!relisted) {
      logger.Errorf("Failed to list containers for docker, error {}", relisted.error().What());
      // A failed listing is not fatal here: nothing is sent, so the last configuration stays in
      // force until a later event lists again.
      return true;
    }
    out.Send(config::dynamic::Message{.ProviderName = std::string(kProviderName),
                                      .Configuration = buildConfiguration(ctx, *relisted)},
             ctx);
    return true;
  });
  // A closed stream is recognised by its text and logged only for debugging, but it is still
  // returned as a failure, so that the connection is made again.
  if (!st && st.error().What() == dk::kEventStreamClosed) logger.Debug("Provider event stream closed");
  return st;
}

// Copies the inspection into an item but leaves ExtraConf at its defaults; the caller has to fill
// that from getConfiguration before the item is used. ServiceName starts as the container's name,
// which getServiceName replaces when the Compose labels are there.
dockerData parseContainer(const dk::ContainerJSON& container) {
  dockerData d;
  d.ID = container.ID;
  d.Name = container.Name;
  d.ServiceName = container.Name;
  d.NetworkSettings.NetworkMode = container.NetworkMode;
  if (container.Health) d.Health = *container.Health;
  d.Labels = container.Labels;
  d.NetworkSettings.Ports = container.Ports;
  for (const auto& [name, net] : container.Networks) {
    d.NetworkSettings.Networks[name] = networkData{.Name = name, .Addr = net.IPAddress, .ID = net.NetworkID};
  }
  return d;
}

Result<std::vector<dockerData>> Provider::listContainers(const Context& ctx, dk::Client& client) const {
  auto ids = client.ContainerList(ctx);
  if (!ids) return Failure(ids.error());
  std::vector<dockerData> items;
  for (const auto& id : *ids) {
    // The item stays blank when the inspection fails or the container is not running, and the
    // empty Name below is the sign to skip it. A container that disappears between the list and
    // its inspection therefore costs only itself, not the whole listing.
    dockerData item;
    if (auto inspected = client.ContainerInspect(ctx, id); !inspected) {
      log::FromContext(ctx).Warnf("Failed to inspect container {}, error: {}", id, inspected.error().What());
    } else if (inspected->HasState && inspected->Running) {
      item = parseContainer(*inspected);
    }
    if (item.Name.empty()) continue;
    auto extra = getConfiguration(item);
    if (!extra) {
      log::FromContext(ctx).Errorf("Skip container {}: {}", getServiceName(item), extra.error().What());
      continue;
    }
    item.ExtraConf = *extra;
    items.push_back(std::move(item));
  }
  return items;
}

namespace {

// The address part of "10.0.0.5/24"; a text without a prefix length is taken as it is.
std::string ipOf(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

}  // namespace

// Yields two kinds of item: one per service that uses the Swarm's load balancer, with its virtual
// IPs, and otherwise one per running task, with the task's own addresses. Failing to list services
// or networks, or to read the version, fails the whole call, while trouble with a single service
// only skips that service.
Result<std::vector<dockerData>> Provider::listServices(const Context& ctx, dk::Client& client) const {
  auto logger = log::FromContext(ctx);
  auto services = client.ServiceList(ctx);
  if (!services) return Failure(services.error());
  auto version = client.ServerVersion(ctx);
  if (!version) return Failure(version.error());
  dk::Filters filters;
  // An engine with API 1.30 is asked by scope, one with 1.28 by the overlay driver.
  if (dk::CompareVersions(version->APIVersion, kSwarmNetworkScopeVersion) >= 0) {
    filters["scope"] = {"swarm"};
  } else {
    filters["driver"] = {"overlay"};
  }
  auto networks = client.NetworkList(ctx, filters);
  if (!networks) {
    logger.Debugf("Failed to network inspect on client for docker, error: {}", networks.error().What());
    return Failure(networks.error());
  }
  // Virtual IPs and task attachments name a network by ID, while items hold their networks by
  // name, which is what the network setting refers to; this index leads from one to the other.
  std::map<std::string, dk::Network> index;
  for (const auto& n : *networks) index[n.ID] = n;

  std::vector<dockerData> items;
  for (const auto& service : *services) {
    // parseService
    dockerData item;
    item.ID = service.ID;
    item.ServiceName = service.Name;
    item.Name = service.Name;
    item.Labels = service.Labels;
    auto extra = getConfiguration(item);
    if (!extra) {
      logger.Errorf("Skip container {}: {}", getServiceName(item), extra.error().What());
      continue;
    }
    item.ExtraConf = *extra;
    // With dnsrr a service has no virtual IP to send traffic to. Clearing LBSwarm moves it to the
    // task branch below, where each task becomes a server.
    if (service.EndpointMode == "dnsrr") {
      if (item.ExtraConf.Docker.LBSwarm) {
        logger.Warnf("Ignored {} endpoint-mode not supported, service name: {}. Fallback to Drovane load balancing",
                     "dnsrr", service.Name);
        item.ExtraConf.Docker.LBSwarm = false;
      }
    } else if (service.EndpointMode == "vip") {
      for (const auto& vip : service.VirtualIPs) {
        auto net = index.find(vip.NetworkID);
        if (net == index.end()) {
          logger.Debugf("Network not found, id: {}", vip.NetworkID);
        } else if (vip.Addr.empty()) {
          logger.Debugf("No virtual IPs found in network {}", vip.NetworkID);
        } else {
          item.NetworkSettings.Networks[net->second.Name] =
              networkData{.Name = net->second.Name, .Addr = ipOf(vip.Addr), .ID = vip.NetworkID};
        }
      }
    }

    if (item.ExtraConf.Docker.LBSwarm) {
      // Without a known network there is no address to use, so the service is left out. Its tasks
      // are not listed in either case.
      if (!item.NetworkSettings.Networks.empty()) items.push_back(std::move(item));
      continue;
    }
    // listTasks
    auto tasks = client.TaskList(ctx, {{"service", {service.ID}}, {"desired-state", {"running"}}});
    if (!tasks) {
      logger.Warn(tasks.error().What());
      continue;
    }
    for (const auto& task : *tasks) {
      // The filter above is on the desired state only. A task can be meant to run and still be
      // starting, so its actual state is checked as well.
      if (task.State != "running") continue;
      // parseTasks
      dockerData t;
      t.ID = task.ID;
      t.ServiceName = item.ServiceName;
      // The third replica of "web" is named "web.3". Tasks of a global service have no slot number
      // to tell them apart, so their ID is used.
      t.Name = service.Global ? item.ServiceName + "." + task.ID : fmt::format("{}.{}", item.ServiceName, task.Slot);
      // The labels and settings are the service's, so all its tasks decode to the same routers and
      // services and differ only in their address.
      t.Labels = item.Labels;
      t.ExtraConf = item.ExtraConf;
      for (const auto& att : task.NetworksAttachments) {
        auto net = index.find(att.NetworkID);
        if (net == index.end()) continue;
        if (att.Addresses.empty()) {
          logger.Debugf("No IP addresses found for network {}", att.NetworkID);
          continue;
        }
        // Each address writes the same entry, so when an attachment has several, the last one
        // remains.
        for (const auto& addr : att.Addresses) {
          t.NetworkSettings.Networks[net->second.Name] =
              networkData{.Name = net->second.Name, .Addr = ipOf(addr), .ID = att.NetworkID};
        }
      }
      if (!t.NetworkSettings.Networks.empty()) items.push_back(std::move(t));
    }
  }
  return items;
}

Result<configuration> Provider::getConfiguration(const dockerData& item) const {
  configuration conf;
  // The provider's settings go in first and the labels are decoded over them, so an item without
  // such labels keeps the defaults. LBSwarm has no provider-wide default and starts as false.
  conf.Enable = settings_.ExposedByDefault;
  conf.Docker.Network = settings_.Network;
  conf.Docker.LBSwarm = false;
  config::parser::Labels labels(item.Labels.begin(), item.Labels.end());
  // The two filters limit decoding to the provider's own labels. Routing labels share the
  // "drovane" root but do not fit this record; buildConfiguration decodes those separately.
  if (auto st =
          config::parser::Decode(labels, config::parser::Ref(conf), "drovane", {"drovane.docker.", "drovane.enable"});
      !st) {
    return Failure(st.error());
  }
  return conf;
}

// These descriptions tell the parser which fields exist. Since one record is nested in the other,
// "drovane.docker.network" reaches Network by way of the Docker field.
OMBRIX_DESCRIBE(specificConfiguration, "docker.specificConfiguration",
                .Field<&specificConfiguration::Network>("Network", {.key = "network"})
                    .Field<&specificConfiguration::LBSwarm>("LBSwarm", {.key = "lbswarm"}))
OMBRIX_DESCRIBE(configuration, "docker.configuration",
                .Field<&configuration::Enable>("Enable", {.key = "enable"})
                    .Field<&configuration::Docker>("Docker", {.key = "docker"}))

}  // namespace engine::provider::docker
