// Applier: what the harness does with every merged dynamic configuration the watcher hands
// it: updates the TLS manager, builds the routers of every entry point through the router
// factory and switches the entry points over to them. The reload benchmark drives the same
// object, so that it measures exactly the harness's road.
//
//   Applier applier(static_config, pool, registry, access_log, &tcp, &udp);
//   watcher.AddListener("routers", [&](const dynamic::Configuration& c) {
//     applier.Apply(ctx, c);
//   });
//   ...
//   applier.Close();
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/middlewares/accesslog/access_log.h"
#include "engine/pkg/safe/pool.h"
#include "engine/pkg/server/middleware/chainbuilder.h"
#include "engine/pkg/server/routerfactory/router_factory.h"
#include "engine/pkg/server/server_entrypoint_tcp.h"
#include "engine/pkg/server/server_entrypoint_udp.h"
#include "engine/pkg/tls/tls_manager.h"
#include "platform/core/context.h"

namespace engine::cmd::harness {

// How long the parts of one Apply took.
struct ApplyTimings {
  std::chrono::nanoseconds tls{};      // certificate stores and options
  std::chrono::nanoseconds routers{};  // router factory: runtime configuration and handlers
  std::chrono::nanoseconds swap{};     // the entry points' switch to the new handlers
  std::chrono::nanoseconds total{};
};

class Applier {
 public:
  // `static_config`, `pool` and the entry points must outlive the applier; null entry-point
  // groups are skipped (the benchmark builds handlers without listening).
  Applier(const config::static_::Configuration& static_config, safe::Pool& pool,
          std::shared_ptr<metrics::Registry> registry, std::shared_ptr<middlewares::accesslog::Handler> access_log,
          server::TCPEntryPoints* tcp, server::UDPEntryPoints* udp);
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Applies one configuration; calls are serialised.
  ApplyTimings Apply(const platform::core::Context& ctx, const config::dynamic::Configuration& conf);

  // The runtime configuration of the last Apply (null before the first).
  std::shared_ptr<config::runtime::Configuration> LastRuntime() const;

  // The TLS manager the applied configurations go to.
  std::shared_ptr<tls::Manager> TLSManager() const { return tlsManager_; }
  // See RouterFactory::AddPlainHTTPWrapper; before the first Apply.
  void AddPlainHTTPWrapper(std::string entry_point, server::routerfactory::RouterFactory::HandlerWrapper wrap) {
    factory_->AddPlainHTTPWrapper(std::move(entry_point), std::move(wrap));
  }

  // Closes what the middleware chains hold open (the access log's file).
  void Close();

 private:
  class recordingFactory;

  const config::static_::Configuration& staticConfig_;
  server::TCPEntryPoints* tcp_;
  server::UDPEntryPoints* udp_;
  bool prometheus_ = false;
  std::shared_ptr<recordingFactory> recording_;
  std::shared_ptr<server::middleware::ChainBuilder> chains_;
  std::shared_ptr<tls::Manager> tlsManager_;
  std::unique_ptr<server::routerfactory::RouterFactory> factory_;
  std::mutex mu_;
};

}  // namespace engine::cmd::harness
