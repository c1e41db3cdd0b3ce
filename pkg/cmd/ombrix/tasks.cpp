#include "pkg/cmd/ombrix/tasks.h"

namespace ombrix::cmd::ombrix {

namespace static_ = engine::config::static_;

static_::Configuration StartupStaticConfiguration() {
  static_::Configuration cfg;
  cfg.Global = static_::Global{.CheckNewVersion = true, .SendAnonymousUsage = false};
  cfg.ServersTransport = static_::ServersTransport{};
  cfg.ServersTransport->MaxIdleConnsPerHost = 200;
  cfg.Providers = static_::Providers{};
  cfg.Providers->ProvidersThrottleDuration = std::chrono::seconds(2);
  return cfg;
}

// The proxy-node server and the propagation, cluster-information, ACME-challenge and
// mesh-topology task controllers register the ingress kinds here.
void RegisterIngressTaskFactories(TaskFactories&, IngressPieces&) {}

// The proxy-node server's "dynamic" and "static" task controllers register here.
void RegisterMeshTaskFactories(TaskFactories&, MeshPieces&) {}

// The cleanup, collector and provider services (and, with a mesh namespace, the mesh
// controller service) register their kinds here.
void RegisterControllerTaskFactories(TaskFactories&, ControllerPieces&) {}

}  // namespace ombrix::cmd::ombrix
