// The mesh controller service's configuration providers.
//
// LunetProvider runs the mesh controller for as long as the pool's context lasts, starting it
// again with back-off whenever it fails; the controller's configurations become messages named
// "lunet", its topologies go on the topology queue (to the propagation towards the ingress
// proxies), and the queue is closed when the provider ends. LunetInternalProvider sends once
// the base configuration every mesh proxy needs, named "lunet-internal".
//
//   aggregator.AddProvider(std::make_shared<LunetInternalProvider>());
//   aggregator.AddProvider(std::make_shared<LunetProvider>(cfg, clients, topologies, logger));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/provider.h"
#include "engine/pkg/server/chan.h"
#include "mesh/pkg/controller/controller.h"
#include "mesh/pkg/k8s/client.h"
#include "mesh/pkg/provider/provider.h"
#include "mesh/pkg/topology/topology.h"

namespace ombrix::lunet::provider {

namespace controller = ::mesh::controller;
namespace topology = ::mesh::topology;
namespace k8s = ::mesh::k8s;

inline constexpr std::string_view kLunetProviderName = "lunet";
inline constexpr std::string_view kLunetInternalProviderName = "lunet-internal";

using TopologyChan = engine::server::Chan<topology::Topology>;

// The controller's store: hands configurations to the watcher's queue and topologies to the
// topology queue, waiting for each until `ctx` ends, after which the value is dropped.
class ControllerStore final : public controller::SharedStore {
 public:
  ControllerStore(engine::provider::MessageChan& cfgCh, std::shared_ptr<TopologyChan> topoCh,
                  platform::core::Context ctx)
      : cfgCh_(cfgCh), topoCh_(std::move(topoCh)), ctx_(std::move(ctx)) {}

  void SetConfig(const engine::config::dynamic::Configuration& cfg) override;
  void SetReadiness(bool) override {}
  void SetTopology(const topology::Topology& t) override;

 private:
  engine::provider::MessageChan& cfgCh_;
  std::shared_ptr<TopologyChan> topoCh_;
  platform::core::Context ctx_;
};

// How the provider retries; shorter in tests.
struct RetrySettings {
  std::chrono::milliseconds initialInterval{500};
  std::chrono::milliseconds maxInterval{60000};
  std::chrono::milliseconds minJobInterval{30000};
};

class LunetProvider final : public engine::provider::Provider {
 public:
  // `topoCh` is closed when the provider's run ends.
  LunetProvider(controller::Config cfg, std::shared_ptr<k8s::Client> clients, std::shared_ptr<TopologyChan> topoCh,
                engine::log::Logger logger, RetrySettings retry = {});

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Starts the run task in `pool` and returns at once; never fails.
  platform::core::Status Provide(engine::provider::MessageChan& out, engine::safe::Pool& pool) override;
  std::string TypeName() const override { return "lunet.LunetProvider"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

  // Called on every controller the provider makes, before it runs; for tests (sync timeouts).
  std::function<void(controller::Controller&)> OnController;

 private:
  void run(engine::provider::MessageChan& out, const platform::core::Context& ctx);
  platform::core::Status attempt(const std::shared_ptr<ControllerStore>& store, const platform::core::Context& ctx);

  controller::Config cfg_;
  std::shared_ptr<k8s::Client> clients_;
  std::shared_ptr<TopologyChan> topoCh_;
  engine::log::Logger logger_;
  RetrySettings retry_;
};

class LunetInternalProvider final : public engine::provider::Provider {
 public:
  // `readinessURL`: where the mesh proxies reach their own ping handler.
  explicit LunetInternalProvider(std::string readinessURL = std::string(::mesh::provider::kDefaultReadinessURL))
      : readinessURL_(std::move(readinessURL)) {}

  platform::core::Status Init() override { return platform::core::Ok(); }
  // Sends the base configuration (waiting while the queue is full, until the pool ends).
  platform::core::Status Provide(engine::provider::MessageChan& out, engine::safe::Pool& pool) override;
  std::string TypeName() const override { return "lunet.LunetInternalProvider"; }
  platform::core::Result<std::string> SettingsJSON() const override { return std::string("{}"); }

 private:
  std::string readinessURL_;
};

}  // namespace ombrix::lunet::provider
