/*
 * Turns a dynamic configuration into live handlers: TLS state is updated first, then the routers
 * are built, then the entry points are switched, so traffic moves over only after building is
 * complete. The constructor wires the parts once and every Apply reuses them. A recording wrapper
 * sits between the router factory and the real manager factory, which is how the runtime
 * configuration of the last build can be read afterwards.
 */
#include "engine/cmd/harness/applier.h"

#include "engine/pkg/api/api.h"
#include "engine/pkg/config/static/dashboard_assets.h"
#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/server/routerfactory/metrics_view.h"
#include "engine/pkg/server/routerfactory/services.h"
#include "engine/pkg/server/service/internal.h"
#include "platform/httpfs/fileserver.h"

namespace engine::cmd::harness {

namespace static_ = config::static_;
namespace runtime = config::runtime;
using Clock = std::chrono::steady_clock;

// Keeps the runtime configuration of the configuration being applied, for --runtime-out.
class Applier::recordingFactory final : public server::routerfactory::ManagerFactory {
 public:
  explicit recordingFactory(std::shared_ptr<server::routerfactory::ManagerFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<server::router::serviceManager> Build(std::shared_ptr<runtime::Configuration> conf) override {
    // Stored before the pointer is moved on. Both sides share one object, so what the build later
    // writes into it shows up in Last() too.
    last_ = conf;
    return inner_->Build(std::move(conf));
  }
  std::shared_ptr<runtime::Configuration> Last() const { return last_; }

 private:
  std::shared_ptr<server::routerfactory::ManagerFactory> inner_;
  std::shared_ptr<runtime::Configuration> last_;
};

Applier::Applier(const static_::Configuration& static_config, safe::Pool& pool,
                 std::shared_ptr<metrics::Registry> registry,
                 std::shared_ptr<middlewares::accesslog::Handler> access_log, server::TCPEntryPoints* tcp,
                 server::UDPEntryPoints* udp)
    : staticConfig_(static_config), tcp_(tcp), udp_(udp) {
  // True only when the static metrics section exists and has a Prometheus record; Apply uses it to
  // skip the metrics view.
  prometheus_ = static_config.Metrics && static_config.Metrics->Prometheus;
  server::service::InternalServiceHooks hooks;
  hooks.NewAPIBuilder = [](const static_::Configuration& c) -> server::service::APIBuilder {
    return api::NewBuilder(c);
  };
  hooks.NewDashboardHandler = [](std::shared_ptr<const static_::DashboardAssets> assets) -> platform::http::HandlerPtr {
    // Without dashboard assets the hook yields a null handler.
    return assets ? platform::httpfs::FileServer(std::move(assets)) : nullptr;
  };
  auto services = std::make_shared<server::service::ManagerFactory>(static_config, pool, registry, hooks);
  recording_ = std::make_shared<recordingFactory>(server::routerfactory::NewManagerFactory(services));
  chains_ = std::make_shared<server::middleware::ChainBuilder>(static_config, registry, std::move(access_log));
  tlsManager_ = std::make_shared<tls::Manager>();
  factory_ = std::make_unique<server::routerfactory::RouterFactory>(static_config, recording_, tlsManager_, chains_);
}

ApplyTimings Applier::Apply(const platform::core::Context& ctx, const config::dynamic::Configuration& conf) {
  std::lock_guard lock(mu_);
  ApplyTimings t;
  const auto started = Clock::now();
  // The manager takes the certificates to fill in what it loads; the rest is only read.
  static const config::dynamic::TLSConfiguration kNoTLS;
  const config::dynamic::TLSConfiguration& tls_section = conf.TLS ? *conf.TLS : kNoTLS;
  // A copy, because UpdateConfigs writes into the list while conf is const and belongs to the
  // caller.
  auto certificates = tls_section.Certificates;
  tlsManager_->UpdateConfigs(ctx, tls_section.Stores, tls_section.Options, certificates);
  const auto tls_done = Clock::now();
  auto routers = factory_->CreateRouters(conf);
  const auto routers_done = Clock::now();
  if (tcp_) tcp_->Switch(routers.TCP);
  if (udp_) udp_->Switch(routers.UDP);
  // Runs after the switch and counts towards the swap time.
  if (prometheus_) metrics::SetDynamicConfig(server::routerfactory::MetricsView(staticConfig_.EntryPoints, conf));
  const auto done = Clock::now();
  t.tls = tls_done - started;
  t.routers = routers_done - tls_done;
  t.swap = done - routers_done;
  // The three parts share their boundary stamps, so they add up exactly: 2 ms for TLS, 30 ms for
  // routers and 1 ms for the swap give a total of 33 ms.
  t.total = done - started;
  return t;
}

std::shared_ptr<runtime::Configuration> Applier::LastRuntime() const { return recording_->Last(); }

void Applier::Close() { chains_->Close(); }

}  // namespace engine::cmd::harness
