// The configuration managers: the two configurations a cluster keeps in its records. The
// dynamic one (applied by operators, read by the controller's "ombrix" provider) lives in one
// "dynamic-config-<time>" record in its compressed form; the static one in the record
// "static-config" as JSON. The static manager also schedules the services that carry each new
// static configuration to the controllers and proxies.
//
//   auto records = std::make_shared<ClusterRecords>(std::make_shared<cluster::Store>(socket));
//   DynamicManager dynamic(records);
//   dynamic.Apply(ctx, configuration);
//   StaticManager statics(records, std::make_shared<ServiceScheduler>(services), logger);
//   statics.Apply(ctx, staticConfig);   // stores it, then schedules "provider", "static-ingress",
//                                        // "mesh" and "static-mesh"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/store.h"
#include "pkg/config/dynamic/payload.h"
#include "pkg/config/static/static.h"
#include "pkg/drovane/provider/ombrix.h"
#include "pkg/omctl/delegates.h"
#include "pkg/service/manager.h"

namespace ombrix::config {

using platform::core::Context;
using platform::core::Result;
using platform::core::Status;
namespace api = platform::orchestration::api;

inline constexpr std::string_view kDynamicConfigPrefix = "dynamic-config";
inline constexpr std::string_view kStaticConfigName = "static-config";

// The records the managers work on.
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<std::string> CreateConfig(const Context& ctx, const cluster::Annotation& annotation,
                                           std::string data) = 0;
  virtual Result<std::vector<api::Config>> GetConfigs(const Context& ctx, const cluster::ConfigFilter& filter) = 0;
  virtual Status RemoveConfigByID(const Context& ctx, const std::string& id) = 0;
  // Replaces the one record the annotation designates, or creates it.
  virtual Result<std::string> UpsertConfig(const Context& ctx, const cluster::Annotation& annotation,
                                           std::string data) = 0;
};

// The cluster Store seen as the managers' Store.
class ClusterRecords final : public Store {
 public:
  explicit ClusterRecords(std::shared_ptr<cluster::Store> store) : store_(std::move(store)) {}
  Result<std::string> CreateConfig(const Context& ctx, const cluster::Annotation& annotation,
                                   std::string data) override {
    return store_->CreateConfig(ctx, annotation, std::move(data));
  }
  Result<std::vector<api::Config>> GetConfigs(const Context& ctx, const cluster::ConfigFilter& filter) override {
    return store_->GetConfigs(ctx, filter);
  }
  Status RemoveConfigByID(const Context& ctx, const std::string& id) override {
    return store_->RemoveConfigByID(ctx, id);
  }
  Result<std::string> UpsertConfig(const Context& ctx, const cluster::Annotation& annotation,
                                   std::string data) override {
    return store_->UpsertConfig(ctx, annotation, std::move(data));
  }

 private:
  std::shared_ptr<cluster::Store> store_;
};

// Creates a service, or updates the one of the same name.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Status Schedule(const Context& ctx, const api::ServiceSpec& spec) = 0;
};

// The service manager seen as the managers' Scheduler.
class ServiceScheduler final : public Scheduler {
 public:
  explicit ServiceScheduler(std::shared_ptr<service::Scheduler> services) : services_(std::move(services)) {}
  Status Schedule(const Context& ctx, const api::ServiceSpec& spec) override { return services_->Schedule(ctx, spec); }

 private:
  std::shared_ptr<service::Scheduler> services_;
};

// Holds no state of its own: every call works on the records. The same manager feeds the
// "ombrix" provider and answers the control API.
class DynamicManager final : public drovane::provider::DynamicConfigManager, public omctl::DynamicConfigManager {
 public:
  explicit DynamicManager(std::shared_ptr<Store> configs) : configs_(std::move(configs)) {}

  // The newest stored configuration; none (and no error) when nothing is stored.
  Result<std::optional<dynamic::Configuration>> Get(const Context& ctx) override;
  // Stores the configuration, then removes the records it replaces: a failed write leaves the
  // previous configuration in force. TLS certificates are refused (they have a manager of their own).
  Status Apply(const Context& ctx, const dynamic::Configuration& configuration) override;
  // Removes every stored dynamic configuration, oldest first.
  Status Delete(const Context& ctx) override;

 private:
  std::shared_ptr<Store> configs_;
};

class StaticManager {
 public:
  StaticManager(std::shared_ptr<Store> configs, std::shared_ptr<Scheduler> sched, ::engine::log::Logger logger)
      : configs_(std::move(configs)), sched_(std::move(sched)), logger_(std::move(logger)) {}

  // The stored configuration; an empty one when none is stored.
  Result<static_::Config> Get(const Context& ctx);
  // Completes the configuration with its defaults, validates it, stores it and propagates it.
  Status Apply(const Context& ctx, static_::Config configuration);
  // Schedules the provider service, the static configuration of the ingress proxies, the "mesh"
  // service and the mesh proxies' static configuration, and the cleanup service when configured.
  Status Propagate(const Context& ctx, const static_::Config& configuration);

 private:
  std::shared_ptr<Store> configs_;
  std::shared_ptr<Scheduler> sched_;
  ::engine::log::Logger logger_;
};

// The static manager as the control API and the restore see it: the configuration travels as
// its JSON object.
class StaticAPIManager final : public omctl::StaticConfigManager {
 public:
  explicit StaticAPIManager(std::shared_ptr<StaticManager> manager) : manager_(std::move(manager)) {}
  // Decodes the object into the cluster static configuration, then applies it.
  Status Apply(const Context& ctx, const boost::json::object& config) override;
  Result<boost::json::object> Get(const Context& ctx) override;

 private:
  std::shared_ptr<StaticManager> manager_;
};

}  // namespace ombrix::config
