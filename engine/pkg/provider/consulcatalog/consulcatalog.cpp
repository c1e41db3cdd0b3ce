/*
 * Polls a Consul catalog and turns its service instances into one merged dynamic configuration.
 * Provide starts a retried task; each round of pollOnce reads the services, drops unwanted ones by
 * their tags before asking for instances, then joins each instance with its health status and own
 * settings. buildConfiguration filters again per instance, decodes the labels made from tags, puts
 * the instance's address into the load balancers and merges the results. It uses the default rule
 * parsed by Init, so Init must have succeeded first.
 */
#include "engine/pkg/provider/consulcatalog/consulcatalog.h"

#include <fmt/format.h>

#include "engine/pkg/config/dynamic/secrets.h"
#include "engine/pkg/config/label/label.h"
#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/log/log.h"
#include "engine/pkg/provider/constraints/keep.h"
#include "engine/pkg/provider/merge.h"
#include "engine/pkg/provider/normalize.h"
#include "engine/pkg/provider/retry.h"
#include "engine/pkg/provider/router.h"
#include "engine/pkg/types/client_tls.h"
#include "engine/pkg/types/duration.h"
#include "platform/core/hostport.h"
#include "platform/core/strings.h"

namespace engine::provider::consulcatalog {

using platform::core::Context;
using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Result;
using platform::core::Status;
namespace dynamic = config::dynamic;
namespace cc = platform::consulcatalog;

namespace {

// A service left out by its tags and an instance left out by its configuration read the same.
constexpr constraints::DropLines kDropLines{.disabled = "Filtering disabled item",
                                            .pruned = "Container pruned by constraint expression"};

}  // namespace

// The whole tag is compared without trimming, so "Drovane.Enable=TRUE" equals
// "drovane.enable=true" but a trailing space makes a different tag.
bool contains(const std::vector<std::string>& tags, const std::string& value) {
  const std::string want = platform::core::ToLower(value);
  for (const auto& t : tags) {
    if (platform::core::ToLower(t) == want) return true;
  }
  return false;
}

std::map<std::string, std::string> tagsToNeutralLabels(const std::vector<std::string>& tags,
                                                       const std::string& prefix) {
  std::map<std::string, std::string> labels;
  for (const auto& tag : tags) {
    // The prefix test heeds letter case and does not ask for a dot after the prefix: with prefix
    // edge, "edgeway=1" is kept and becomes "drovane.edgeway", while "Edge.enable=true" is passed
    // over.
    if (!tag.starts_with(prefix)) continue;
    // Only the first equals sign splits the tag, so a rule such as Query(`b=c`) stays whole in the
    // value.
    auto eq = tag.find('=');
    if (eq == std::string::npos) continue;
    std::string key = tag.substr(0, eq);
    if (key.starts_with(prefix + ".")) key.erase(0, prefix.size() + 1);
    // A repeated key takes the value of the last tag: enable=false followed by enable=true ends as
    // true.
    labels["drovane." + key] = tag.substr(eq + 1);
  }
  return labels;
}

Status Provider::Init() { return ParseDefaultRule(defaultRuleTpl_, settings_.DefaultRule); }

Result<std::string> Provider::SettingsJSON() const {
  auto copy = settings_;
  const std::string mask(config::dynamic::kMaskedSecret);
  if (copy.Endpoint) {
    if (!copy.Endpoint->Token.empty()) copy.Endpoint->Token = mask;
    if (copy.Endpoint->HTTPAuth && !copy.Endpoint->HTTPAuth->Password.empty()) copy.Endpoint->HTTPAuth->Password = mask;
    // A TLS key may be a file path or PEM content. Only content holds the BEGIN marker, so a path
    // stays readable in the output.
    if (copy.Endpoint->TLS && copy.Endpoint->TLS->Key.find("-----BEGIN") != std::string::npos) {
      copy.Endpoint->TLS->Key = mask;
    }
  }
  return config::parser::MarshalJSON(copy);
}

Result<std::shared_ptr<cc::Client>> Provider::createClient(const Context&) const {
  cc::Config config;
  const auto endpoint = settings_.Endpoint.value_or(config::static_::ConsulCatalogEndpoint{});
  if (!endpoint.Address.empty()) config.Address = endpoint.Address;
  config.Scheme = endpoint.Scheme;
  config.Datacenter = endpoint.DataCenter;
  config.Token = endpoint.Token;
  config.WaitTime = endpoint.EndpointWaitTime.Std();
  if (endpoint.HTTPAuth) config.HttpAuth = cc::BasicAuth{endpoint.HTTPAuth->Username, endpoint.HTTPAuth->Password};
  if (endpoint.TLS) {
    // Only file paths are read, and a CA is always required of the agent when one is given.
    auto tls = types::BuildClientTLSConfig({.ca = endpoint.TLS->CA,
                                            .cert = endpoint.TLS->Cert,
                                            .key = endpoint.TLS->Key,
                                            .insecure_skip_verify = endpoint.TLS->InsecureSkipVerify},
                                           "TLS Certificate or Key file must be set when TLS configuration is created");
    if (!tls) return Failure(tls.error());
    config.TLS = std::move(*tls);
  }
  return cc::Client::New(std::move(config));
}

Status Provider::Provide(MessageChan& out, safe::Pool& pool) {
  // The task goes on after Provide has returned and holds this and out by reference, so both must
  // outlive it. Ok says that polling was started, not that Consul answered.
  pool.GoCtx([this, &out](const Context& ctx) {
    const Context log_ctx = log::With(ctx, log::Str("providerName", std::string(kProviderName)));
    // A failed round goes back to RetryConnection, which calls pollOnce again; the error line
    // below appears only when the retrying itself ends in failure.
    if (auto st = RetryConnection(ctx, log_ctx, [&] { return pollOnce(ctx, log_ctx, out); }); !st) {
      log::FromContext(log_ctx).Errorf("Cannot connect to consul catalog server {}", st.error().What());
    }
  });
  return Ok();
}

Status Provider::pollOnce(const Context& ctx, const Context& log_ctx, MessageChan& out) const {
  // One client serves every round of this call. A failed round leaves the function, so the retry
  // begins with a new client and a new wait.
  auto client = createClient(ctx);
  if (!client) return Failure(Error::Wrap("error create consul client", client.error()));
  // A zero or negative interval would poll without pause: take the default instead.
  auto interval = settings_.RefreshInterval.Std();
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(15);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The wait comes before the read, so the first poll happens one interval after the start. A
    // deadline already past gives a zero wait.
    if (ctx.WaitFor(next > now ? next - now : std::chrono::nanoseconds::zero())) return Ok();
    // Ticks missed while polling are not made up beyond one.
    next += interval;
    // Deadlines follow a schedule, so polling time does not add to the interval. One that has
    // fallen behind is pulled up to the present, or a long poll would leave a backlog.
    if (auto after = std::chrono::steady_clock::now(); next < after) next = after;
    auto items = getConsulServicesData(ctx, **client);
    if (!items) {
      log::FromContext(log_ctx).Errorf("error get consul catalog data, {}", items.error().What());
      return Failure(items.error());
    }
    out.Send(
        dynamic::Message{.ProviderName = std::string(kProviderName), .Configuration = buildConfiguration(ctx, *items)},
        ctx);
  }
}

cc::QueryOptions Provider::queryOptions() const {
  return {.AllowStale = settings_.Stale, .RequireConsistent = settings_.RequireConsistent, .UseCache = settings_.Cache};
}

std::vector<std::string> Provider::fetchServices(
    const Context& ctx, const std::map<std::string, std::vector<std::string>>& services) const {
  std::vector<std::string> names;
  for (const auto& [name, tags] : services) {
    // An enable=false tag wins over both the default and an enable=true tag, whatever their order.
    // A service refused here saves the two requests that its instances would cost.
    const bool enabled = (settings_.ExposedByDefault || contains(tags, settings_.Prefix + ".enable=true")) &&
                         !contains(tags, settings_.Prefix + ".enable=false");
    if (constraints::KeepEnabledMatching(log::FromContext(log::With(ctx, log::Str("serviceName", name))), enabled, tags,
                                         settings_.Constraints, kDropLines)) {
      names.push_back(name);
    }
  }
  return names;
}

Result<configuration> Provider::getConfiguration(const itemData& item) const {
  configuration conf;
  // The default goes in before decoding, so an item without an enable label keeps ExposedByDefault
  // and an item with one overrides it.
  conf.Enable = settings_.ExposedByDefault;
  const auto own = item.Labels.value_or(std::map<std::string, std::string>{});
  config::parser::Labels labels(own.begin(), own.end());
  // The two filters narrow decoding to the item's own settings; router and service labels are
  // passed over here and decoded in buildConfiguration. An unknown key such as
  // drovane.consulcatalog.foo is an error.
  if (auto st = config::parser::Decode(labels, config::parser::Ref(conf), "drovane",
                                       {"drovane.consulcatalog.", "drovane.enable"});
      !st) {
    return Failure(st.error());
  }
  return conf;
}

Result<std::vector<itemData>> Provider::getConsulServicesData(const Context& ctx, cc::Client& client) const {
  const auto q = queryOptions();
  auto services = client.Services(ctx, q);
  if (!services) return Failure(services.error());
  // With ExposedByDefault, untagged instances count too, so there is no tag to filter by.
  // Otherwise the request asks for the enable tag, spelled exactly as here.
  const std::string tag = settings_.ExposedByDefault ? std::string() : settings_.Prefix + ".enable=true";
  std::vector<itemData> items;
  for (const auto& name : fetchServices(ctx, *services)) {
    auto entries = client.Service(ctx, name, tag, q);
    // One failed request gives up the whole round: a partial list would look as if services had
    // gone.
    if (!entries) return Failure(entries.error());
    auto health = client.Health(ctx, name, tag, q);
    if (!health) return Failure(health.error());
    // Each instance takes the status of its own health entry, found by node and service ID:
    // the two answers need not list instances in the same order.
    std::map<std::pair<std::string, std::string>, std::string> status;
    for (const auto& h : *health) status.emplace(std::pair{h.Node, h.ServiceID}, h.Status);
    for (const auto& e : *entries) {
      itemData item;
      item.ID = e.ServiceID;
      item.Node = e.Node;
      item.Name = e.ServiceName;
      item.Address = e.ServiceAddress.empty() ? e.Address : e.ServiceAddress;
      item.Port = std::to_string(e.ServicePort);
      // An instance without a health entry keeps an empty status, which keepContainer refuses.
      if (auto s = status.find({e.Node, e.ServiceID}); s != status.end()) item.Status = s->second;
      item.Tags = e.ServiceTags;
      if (auto labels = tagsToNeutralLabels(e.ServiceTags, settings_.Prefix); !labels.empty()) item.Labels = labels;
      // getConfiguration reads item.Labels, so the labels must be filled in first. An instance
      // with bad settings is skipped alone and the round goes on.
      auto extra = getConfiguration(item);
      if (!extra) {
        log::FromContext(ctx).Errorf("Skip item {}: {}", item.Name, extra.error().What());
        continue;
      }
      item.ExtraConf = *extra;
      items.push_back(std::move(item));
    }
  }
  return items;
}

// Repeats the enable and constraint tests of fetchServices with the instance's own tags and
// decoded Enable value, because a service can pass while one of its instances does not.
bool Provider::keepContainer(const Context& ctx, const itemData& item) const {
  auto logger = log::FromContext(ctx);
  if (!constraints::KeepEnabledMatching(logger, item.ExtraConf.Enable, item.Tags, settings_.Constraints, kDropLines)) {
    return false;
  }
  if (item.Status != "passing" && item.Status != "warning") {
    logger.Debug("Filtering unhealthy or starting item");
    return false;
  }
  return true;
}

namespace {

// addServer, addServerTCP and addServerUDP: the first server of the load balancer gets the
// item's address and the label port, else the item's port (UDP: always the item's port).
template <typename LB, typename Make, typename Write>
Status consulAddServer(const itemData& item, std::optional<LB>& lb, bool label_port_counts, Make make, Write write) {
  if (!lb) return Failf("load-balancer is not defined");
  std::string port;
  // The label port must be read before the server's Port is cleared below. With a label port of
  // 9000 and a catalog port of 80 the server gets 9000; for UDP the flag is false and it gets 80.
  if (label_port_counts && !lb->Servers.empty()) port = lb->Servers.front().Port;
  if (lb->Servers.empty()) lb->Servers.push_back(make());
  if (port.empty()) port = item.Port;
  lb->Servers.front().Port.clear();
  if (item.Address.empty()) return Failf("address is missing");
  write(lb->Servers.front(), platform::core::JoinHostPort(item.Address, port));
  return Ok();
}

}  // namespace

Status Provider::buildServiceConfiguration(const Context&, const itemData& item,
                                           dynamic::HTTPConfiguration& section) const {
  AddDefaultService(section, Normalize(item.Name));
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::ServersLoadBalancer>& lb) {
    // The scheme must go into the URL before it is cleared. The make step supplies http only when
    // the labels defined no server.
    return consulAddServer(
        item, lb, true, [] { return dynamic::Server{.Scheme = "http"}; },
        [](dynamic::Server& s, const std::string& hp) {
          s.URL = s.Scheme + "://" + hp;
          s.Scheme.clear();
        });
  });
}

Status Provider::buildTCPServiceConfiguration(const Context&, const itemData& item,
                                              dynamic::TCPConfiguration& section) const {
  AddDefaultService(section, Normalize(item.Name));
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::TCPServersLoadBalancer>& lb) {
    return consulAddServer(
        item, lb, true, [] { return dynamic::TCPServer{}; },
        [](dynamic::TCPServer& s, const std::string& hp) { s.Address = hp; });
  });
}

Status Provider::buildUDPServiceConfiguration(const Context&, const itemData& item,
                                              dynamic::UDPConfiguration& section) const {
  AddDefaultService(section, Normalize(item.Name));
  return EachLoadBalancer(section, [&](const std::string&, std::optional<dynamic::UDPServersLoadBalancer>& lb) {
    return consulAddServer(
        item, lb, false, [] { return dynamic::UDPServer{}; },
        [](dynamic::UDPServer& s, const std::string& hp) { s.Address = hp; });
  });
}

dynamic::Configuration Provider::buildConfiguration(const Context& ctx, const std::vector<itemData>& items) const {
  std::map<std::string, dynamic::Configuration> configurations;
  for (const auto& item : items) {
    // Node and ID are part of the key so that instances of one service stay apart until Merge
    // pools their servers. If two normalised keys coincide, the later item replaces the earlier.
    const std::string key = Normalize(item.Node + "-" + item.Name + "-" + item.ID);
    auto item_ctx = log::With(ctx, log::Str("serviceName", key));
    auto logger = log::FromContext(item_ctx);
    if (!keepContainer(item_ctx, item)) continue;
    auto conf = config::label::DecodeConfiguration(item.Labels.value_or(std::map<std::string, std::string>{}));
    if (!conf) {
      logger.Error(conf.error().What());
      continue;
    }
    platform::tmpl::Value::Map labels;
    for (const auto& [k, v] : item.Labels.value_or(std::map<std::string, std::string>{})) {
      labels[k] = platform::tmpl::Value(v);
    }
    platform::tmpl::Value data(platform::tmpl::Value::Map{{"Name", platform::tmpl::Value(item.Name)},
                                                          {"Labels", platform::tmpl::Value(std::move(labels))}});
    const ItemServiceBuilders build{
        .tcp = [&](dynamic::TCPConfiguration& c) { return buildTCPServiceConfiguration(item_ctx, item, c); },
        .udp = [&](dynamic::UDPConfiguration& c) { return buildUDPServiceConfiguration(item_ctx, item, c); },
        .http = [&](dynamic::HTTPConfiguration& c) { return buildServiceConfiguration(item_ctx, item, c); },
    };
    // The item is stored only after its build succeeds, so a missing address, for instance, leaves
    // out its routers as well.
    if (!BuildItemConfiguration(item_ctx, ctx, *conf, build, Normalize(item.Name), *defaultRuleTpl_, data)) continue;
    configurations[key] = std::move(*conf);
  }
  return Merge(ctx, std::move(configurations));
}

// Binds the label key enable to the field that getConfiguration decodes.
OMBRIX_DESCRIBE(configuration, "consulcatalog.configuration",
                .Field<&configuration::Enable>("Enable", {.key = "enable"}))

}  // namespace engine::provider::consulcatalog
