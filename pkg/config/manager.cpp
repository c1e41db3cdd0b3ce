/*
 * Stores, reads and removes a cluster's dynamic and static configuration, and schedules the
 * services that carry a static one onward. The records are the only configuration state kept
 * between calls, so each read goes back to them. A dynamic configuration is written as a new
 * record and the newest record wins, while the static one is replaced under a fixed name. Applying
 * a static configuration runs in a fixed order: complete, validate, store, then schedule.
 * StaticAPIManager converts between JSON objects and the typed configuration and leaves the rest
 * to StaticManager.
 */
#include "pkg/config/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/pkg/config/parser/field_json.h"
#include "pkg/lunet/static.h"
#include "pkg/service/cleanup/cleanup.h"
#include "pkg/service/mesh/service.h"
#include "pkg/service/propagate/specs.h"
#include "pkg/service/provider/provider.h"

namespace ombrix::config {

using platform::core::Error;
using platform::core::Failure;

namespace {

// Puts the context in front of the cause, so nested failures read from the outside in: "unable to
// propagate static configuration update: unable to schedule mesh service: refused".
Failure wrap(std::string_view context, const Error& cause) { return Failure(Error::Wrap(context, cause)); }

// Records are only ever created, never updated, so the version the orchestration layer gave a
// record when it was written orders records by creation, whatever the clocks said.
bool writtenBefore(const api::Config& a, const api::Config& b) {
  // A record with version index 7 sorts before one with index 12, whatever their names say.
  return a.meta().version().index() < b.meta().version().index();
}

}  // namespace

Result<std::optional<dynamic::Configuration>> DynamicManager::Get(const Context& ctx) {
  auto records = configs_->GetConfigs(ctx, {.Prefixes = {std::string(kDynamicConfigPrefix)}});
  if (!records) return Failure(records.error());
  if (records->empty()) return std::optional<dynamic::Configuration>();
  // The emptiness check above has to come first: on an empty range max_element returns the end
  // iterator, which must not be dereferenced. Several records can be present when an earlier
  // removal failed.
  const auto newest = std::max_element(records->begin(), records->end(), writtenBefore);
  auto conf = dynamic::Unmarshal(newest->spec().data());
  if (!conf) return wrap("unable to deserialize dynamic config", conf.error());
  return std::optional<dynamic::Configuration>(std::move(*conf));
}

Status DynamicManager::Apply(const Context& ctx, const dynamic::Configuration& configuration) {
  // Only certificates are refused; a TLS section that holds nothing but options passes.
  if (configuration.TLS && !configuration.TLS->Certificates.empty()) {
    return Failure(Error("unable to manage TLS certificates using dynamic configuration"));
  }
  auto data = dynamic::Marshal(configuration);
  if (!data) return wrap("unable to serialize configuration", data.error());
  // Listed before the new record is created, so the removal loop below can't delete the
  // configuration just stored.
  auto outdated = configs_->GetConfigs(ctx, {.Prefixes = {std::string(kDynamicConfigPrefix)}});
  if (!outdated) return wrap("unable to read outdated dynamic configurations", outdated.error());
  if (auto id = configs_->CreateConfig(ctx, {.Prefix = std::string(kDynamicConfigPrefix)}, std::move(*data)); !id) {
    return wrap("unable to store dynamic configuration", id.error());
  }
  // A failure here returns an error although the new configuration is already stored and is the
  // one Get picks; the leftovers go with the next successful Apply.
  for (const auto& record : *outdated) {
    if (auto st = configs_->RemoveConfigByID(ctx, record.id()); !st) {
      return wrap("unable to delete outdated dynamic configuration", st.error());
    }
  }
  return {};
}

Status DynamicManager::Delete(const Context& ctx) {
  auto records = configs_->GetConfigs(ctx, {.Prefixes = {std::string(kDynamicConfigPrefix)}});
  if (!records) return wrap("unable to read dynamic configuration", records.error());
  // Oldest first: a failure part-way leaves the newest configuration in force, not an older one.
  std::sort(records->begin(), records->end(), writtenBefore);
  for (const auto& record : *records) {
    if (auto st = configs_->RemoveConfigByID(ctx, record.id()); !st) {
      return wrap("unable to delete dynamic configuration", st.error());
    }
  }
  return {};
}

Result<static_::Config> StaticManager::Get(const Context& ctx) {
  auto records = configs_->GetConfigs(ctx, {.Names = {std::string(kStaticConfigName)}});
  if (!records) return wrap("unable to get static configuration", records.error());
  // Several records under the one name are an error, since nothing here decides which of them
  // counts.
  if (records->size() > 1) {
    return Failure(Error(fmt::format("expected at most 1 static configuration; got {}", records->size())));
  }
  static_::Config out;
  if (records->empty()) return out;
  if (auto st = ::engine::config::parser::UnmarshalJSON(records->front().spec().data(), out); !st) {
    return wrap("unable to unserialize configuration", st.error());
  }
  return out;
}

Status StaticManager::Apply(const Context& ctx, static_::Config configuration) {
  logger_.Info("Applying a new static configuration");
  // Comes before validation and storage, so the checks see the completed entry points and the
  // stored record holds the defaults. The configuration is taken by value, so the caller's copy
  // stays unchanged.
  configuration.Configuration.SetEffectiveConfiguration();
  if (auto st = configuration.ValidateEntrypoints(); !st) return st;
  if (configuration.EnablesSwarmNetworkDiscovery() && !configuration.EnablesDockerSwarmModeProvider()) {
    return Failure(Error("unable to enable network discovery without enabling docker provider in swarm mode"));
  }
  std::string data = ::engine::config::parser::MarshalJSON(configuration);
  // Stored before it is propagated: when scheduling fails, the record already holds the new
  // configuration and Get returns it.
  if (auto id = configs_->UpsertConfig(ctx, {.Name = std::string(kStaticConfigName)}, std::move(data)); !id) {
    return wrap("unable to store static configuration", id.error());
  }
  if (auto st = Propagate(ctx, configuration); !st) {
    return wrap("unable to propagate static configuration update", st.error());
  }
  return {};
}

Status StaticManager::Propagate(const Context& ctx, const static_::Config& configuration) {
  // Services are scheduled one after another and the first failure ends the call. Nothing is
  // rolled back: if the mesh fails, the provider and ingress services keep their new specs.
  auto provider = service::provider::NewSpec(configuration);
  if (!provider) return wrap("unable to build provider spec", provider.error());
  if (auto st = sched_->Schedule(ctx, *provider); !st) return wrap("unable to schedule provider service", st.error());

  auto ingress = service::propagate::NewStaticSpec(configuration, std::string(service::propagate::kRoleIngress));
  if (!ingress) return wrap("unable to build static config spec", ingress.error());
  if (auto st = sched_->Schedule(ctx, *ingress); !st) {
    return wrap("unable to schedule static config propagation", st.error());
  }

  // The mesh runs on every configuration, with or without a mesh section: without one the mesh
  // proxies still get their fixed entry points and base configuration.
  const auto meshStatic = lunet::BuildStaticConfig(configuration);
  // The mesh service and the mesh proxies are both built from meshStatic, so they carry the same
  // configuration.
  auto mesh = service::mesh::NewSpec(meshStatic);
  if (!mesh) return wrap("unable to build mesh spec", mesh.error());
  if (auto st = sched_->Schedule(ctx, *mesh); !st) return wrap("unable to schedule mesh service", st.error());
  auto meshProxies = service::propagate::NewStaticSpec(meshStatic, std::string(service::propagate::kRoleMesh));
  if (!meshProxies) return wrap("unable to build static config spec", meshProxies.error());
  if (auto st = sched_->Schedule(ctx, *meshProxies); !st) {
    return wrap("unable to schedule static config propagation", st.error());
  }

  // Only with a cleanup section: dropping the section leaves the running service as it is.
  if (configuration.Cluster && configuration.Cluster->Cleanup) {
    auto cleanup = service::cleanup::NewSpec(configuration.Cluster->Cleanup->GracePeriod.Std());
    if (!cleanup) return wrap("unable to build cleanup spec", cleanup.error());
    if (auto st = sched_->Schedule(ctx, *cleanup); !st) return wrap("unable to schedule cleanup service", st.error());
  }
  return {};
}

Status StaticAPIManager::Apply(const Context& ctx, const boost::json::object& config) {
  static_::Config decoded;
  if (auto st = ::engine::config::parser::UnmarshalJSON(boost::json::serialize(config), decoded); !st) {
    return wrap("unable to decode static configuration", st.error());
  }
  return manager_->Apply(ctx, std::move(decoded));
}

Result<boost::json::object> StaticAPIManager::Get(const Context& ctx) {
  auto conf = manager_->Get(ctx);
  if (!conf) return Failure(conf.error());
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(::engine::config::parser::MarshalJSON(*conf), ec);
  if (ec) return Failure(Error(fmt::format("unable to encode static configuration: {}", ec.message())));
  // get_object below needs an object, so other JSON values become an empty one.
  if (!doc.is_object()) return boost::json::object{};
  return std::move(doc.get_object());
}

}  // namespace ombrix::config
