/*
 * Works out which networks the proxies' Swarm service should be attached to and posts its
 * definition back when they differ. UpdateNetworks only raises a counter; the thread started by
 * the constructor lowers it and runs one update per request. An update finds the proxies service,
 * turns the network labels of exposed services into network IDs, adds the component and default
 * networks, and compares the result with the current attachments. mu_ guards the counter and the
 * stop flag and is not held while an update runs.
 */
#include "pkg/docker/networkdiscovery/networkdiscovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "platform/core/deferred.h"

namespace ombrix::docker::networkdiscovery {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;

namespace {

// Counts waiting requests only; the one being run has already been subtracted.
constexpr int kQueueCapacity = 10;
// One budget for a whole update: every engine call in it shares the same context, so slow listings
// leave less time for the final post.
constexpr auto kUpdateTimeout = std::chrono::seconds(60);

class engineClient final : public DockerClient {
 public:
  explicit engineClient(std::shared_ptr<dk::Client> c) : c_(std::move(c)) {}
  Result<std::vector<dk::Network>> NetworkList(const Context& ctx, const dk::Filters& filters) override {
    return c_->NetworkList(ctx, filters);
  }
  Result<std::vector<dk::Service>> ServiceList(const Context& ctx, const dk::Filters& filters) override {
    return c_->ServiceList(ctx, filters);
  }
  Status ServiceUpdate(const Context& ctx, const std::string& id, std::uint64_t version,
                       const json::object& spec) override {
    return c_->ServiceUpdate(ctx, id, version, spec);
  }

 private:
  std::shared_ptr<dk::Client> c_;
};

// The boolean texts a label may hold; anything else is no boolean.
std::optional<bool> parseBool(const std::string& s) {
  // Matching is exact and case-sensitive: "True" is accepted, while "tRUE" and "yes" give nullopt.
  static const std::set<std::string> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> no = {"0", "f", "F", "FALSE", "false", "False"};
  if (yes.contains(s)) return true;
  if (no.contains(s)) return false;
  return std::nullopt;
}

Error wrapf(std::string_view format_text, const Error& cause) { return Error::Wrap(std::string(format_text), cause); }

// The identifier of the network named `name` that the service is attached to. The name filter
// also matches parts of names: only an attachment of the service decides.
Result<std::string> networkID(DockerClient& docker, const Context& ctx, const dk::Service& service,
                              const std::string& name) {
  // Asking for "front" can also return "frontier", hence the check against the attachments below.
  auto named = docker.NetworkList(ctx, {{"name", {name}}});
  if (!named) return Failure(named.error());
  for (const auto& network : *named) {
    for (const auto& att : service.Networks) {
      // An attachment may name its network by ID or by name. The ID is returned either way, so two
      // services that write the same network differently still yield one entry.
      if (att.Target == network.ID || att.Target == network.Name) return network.ID;
    }
  }
  return Failf("unable to find ID of network {:?}", name);
}

// Aliases is written even when empty, DriverOpts only when there are some.
json::array attachmentsJSON(const std::vector<dk::NetworkAttachmentConfig>& attachments) {
  json::array out;
  for (const auto& a : attachments) {
    json::object o{{"Target", a.Target}};
    json::array aliases;
    for (const auto& alias : a.Aliases) aliases.emplace_back(alias);
    o["Aliases"] = std::move(aliases);
    if (!a.DriverOpts.empty()) {
      json::object opts;
      for (const auto& [k, v] : a.DriverOpts) opts[k] = v;
      o["DriverOpts"] = std::move(opts);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Vector comparison goes by position, so both sides are sorted first; otherwise the same
// attachments in another order would cause an update.
std::vector<dk::NetworkAttachmentConfig> sortedByTarget(std::vector<dk::NetworkAttachmentConfig> v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.Target < b.Target; });
  return v;
}

}  // namespace

std::shared_ptr<DockerClient> NewEngineClient(std::shared_ptr<dk::Client> client) {
  return std::make_shared<engineClient>(std::move(client));
}

NetworkUpdater::NetworkUpdater(std::shared_ptr<DockerClient> docker, bool exposedByDefault,
                               std::string defaultNetworkName, engine::log::Logger logger)
    : docker_(std::move(docker)),
      exposedByDefault_(exposedByDefault),
      defaultNetworkName_(std::move(defaultNetworkName)),
      logger_(logger.WithField("controller", std::string("networkdiscovery"))) {
  // Started in the body, once all members are initialized, because loop uses the mutex, the
  // counter and the flag at once.
  thread_ = std::thread([this] { loop(); });
}

NetworkUpdater::~NetworkUpdater() { Stop(); }

void NetworkUpdater::UpdateNetworks() {
  std::lock_guard lock(mu_);
  // Little is lost by dropping a request here: the ten waiting ones read the engine's state only
  // when they run, so they can still pick up this change.
  if (updates_ >= kQueueCapacity) {
    logger_.Error("Network update queue is full, skipping");
    return;
  }
  ++updates_;
  cv_.notify_one();
}

void NetworkUpdater::Stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_one();
  }
  // The check lets the destructor call Stop again after an explicit Stop. done_ is not reset, so a
  // stopped updater cannot be restarted.
  if (thread_.joinable()) thread_.join();
}

void NetworkUpdater::loop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The predicate also covers a request or stop signalled before this wait began, as well as
      // spurious wakeups.
      cv_.wait(lock, [&] { return done_ || updates_ > 0; });
      if (done_) return;
      // Taken off before the work starts, so a request arriving during the update counts as a new
      // one and leads to another run.
      --updates_;
    }
    // A failed update is logged and not retried; the next request starts afresh.
    if (auto st = update(); !st) logger_.WithError(st.error()).Error("Unable to apply network update");
  }
}

Status NetworkUpdater::update() {
  // The parent context is empty, so Stop does not interrupt an update: it waits for it to finish
  // or time out.
  auto [ctx, cancel] = platform::core::WithTimeout({}, kUpdateTimeout);
  platform::core::Deferred cancel_on_exit(cancel);

  // The proxies' own service.
  auto proxies = docker_->ServiceList(ctx, {{"label", {std::string(kLabelProxiesService)}}});
  if (!proxies)
    return Failure(wrapf("unable to find the data node service", wrapf("unable to list services", proxies.error())));
  // With none or several it would be unclear which service to change, so the update ends before
  // anything is written.
  if (proxies->size() != 1) {
    return Failure(wrapf("unable to find the data node service",
                         Error(fmt::format("expected 1 proxies service got {}", proxies->size()))));
  }
  const dk::Service& proxy = proxies->front();

  // The networks of the exposed services.
  auto exposable = docker_->ServiceList(ctx, {{"label", {std::string(kLabelNetwork)}}});
  if (!exposable) return Failure(wrapf("unable to list networks", wrapf("unable to list services", exposable.error())));
  // A set of IDs, so services sharing a network add it once.
  std::set<std::string> ids;
  for (const auto& service : *exposable) {
    bool exposed = exposedByDefault_;
    if (auto it = service.Labels.find(std::string(kLabelEnable)); it != service.Labels.end()) {
      // The label overrides the default in both directions. A value that is no boolean counts as
      // false, so "yes" hides a service even when exposedByDefault_ is true.
      exposed = parseBool(it->second).value_or(false);
    }
    if (!exposed) continue;
    auto label = service.Labels.find(std::string(kLabelNetwork));
    if (label == service.Labels.end()) {
      logger_.WithField("service", service.Name).Error("unable to find network name to use for service, skipping");
      continue;
    }
    // A service whose network cannot be listed is left out, like one whose network is not
    // among its attachments; the others still count.
    if (auto id = networkID(*docker_, ctx, service, label->second)) ids.insert(*id);
  }

  auto component = docker_->NetworkList(ctx, {{"label", {std::string(kLabelComponent)}}});
  // Unlike a failed lookup for a single service, this ends the update: going on without these
  // networks would detach the proxies from them.
  if (!component) return Failure(wrapf("unable to list networks", component.error()));
  std::vector<dk::Network> always = std::move(*component);
  if (!defaultNetworkName_.empty()) {
    auto defaults = docker_->NetworkList(ctx, {{"name", {defaultNetworkName_}}});
    if (!defaults) return Failure(wrapf("unable to list networks", defaults.error()));
    always.insert(always.end(), defaults->begin(), defaults->end());
  }
  for (const auto& n : always) ids.insert(n.ID);

  // A stack deploys the service as "<stack>_<name>"; the other services know it by its name.
  std::vector<std::string> aliases = {
      proxy.Name.substr(proxy.Name.rfind('_') == std::string::npos ? 0 : proxy.Name.rfind('_') + 1)};
  // For a service named "edge_proxies" each entry gets the alias "proxies", the part after the
  // last underscore; a name without an underscore is used whole.
  std::vector<dk::NetworkAttachmentConfig> desired;
  for (const auto& id : ids) desired.push_back({.Target = id, .Aliases = aliases, .DriverOpts = {}});

  // Aliases count as well as targets. An attachment recorded by name also differs from the ID
  // wanted here, and is replaced by it.
  if (sortedByTarget(proxy.Networks) == sortedByTarget(desired)) return Ok();
  if (desired.empty()) {
    // Detaching the proxies from every network would cut them off from all they serve (and a
    // failed listing elsewhere must not look like "no network"): keep what they have.
    logger_.Warn("No network qualifies for the proxies, keeping their current networks");
    return Ok();
  }
  std::string names;
  for (const auto& d : desired) names += (names.empty() ? "" : ",") + d.Target;
  logger_.WithField("networks", names).Info("Updating proxies connections");
  // The post replaces the whole definition, so it starts from a copy of the current one and
  // changes only the networks. The other TaskTemplate keys, such as ContainerSpec, are carried
  // over.
  json::object spec = proxy.Spec;
  json::object task_template;
  if (auto* tt = spec.if_contains("TaskTemplate"); tt && tt->is_object()) task_template = tt->as_object();
  task_template["Networks"] = attachmentsJSON(desired);
  spec["TaskTemplate"] = std::move(task_template);
  // The version is the one read with the listing. Swarm refuses an update based on an outdated
  // version, so a change made in between is not overwritten.
  if (auto st = docker_->ServiceUpdate(ctx, proxy.ID, proxy.Version, spec); !st) {
    return Failure(wrapf(fmt::format("unable to update service {:?}", proxy.Name), st.error()));
  }
  return Ok();
}

}  // namespace ombrix::docker::networkdiscovery
