// Controller: the mesh controller. Informers watch services, endpoints, pods and the Service
// Mesh Interface resources; their events queue the changed service's key (or "refresh" for any
// other change) in a rate-limited work queue; one worker brings the service's shadow service up
// to date, rebuilds the topology and the mesh configuration and hands both to the store.
//
//   auto c = NewMeshController(clients, cfg, store, logger);
//   std::thread t([&] { c->Run(); });   // blocks until Shutdown
//   c->Shutdown();
//
// Informer handlers run on the Kubernetes client's loop and only add to the queue; everything
// else runs on the one worker thread, so shadow writes, table changes and builds never overlap.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/kubernetes/k8s/informer.h"
#include "mesh/pkg/controller/port_mapping.h"
#include "mesh/pkg/controller/shadow_service.h"
#include "mesh/pkg/k8s/client.h"
#include "mesh/pkg/k8s/resource_filter.h"
#include "mesh/pkg/k8s/workqueue.h"
#include "mesh/pkg/provider/provider.h"
#include "mesh/pkg/topology/builder.h"
#include "platform/core/context.h"

namespace mesh::controller {

struct Config {
  bool ACLEnabled = false;
  std::string DefaultMode{};
  std::string Namespace{};  // the mesh namespace, where shadow services live
  std::vector<std::string> WatchNamespaces{};
  std::vector<std::string> IgnoreNamespaces{};
  int32_t MinHTTPPort = 0, MaxHTTPPort = 0;
  int32_t MinTCPPort = 0, MaxTCPPort = 0;
  int32_t MinUDPPort = 0, MaxUDPPort = 0;
};

// Checks that the ranges are not empty or reversed, and that no HTTP or TCP mesh port takes a
// port of another TCP entry point of the mesh proxies ("readiness" 1081, "liveness" 1082,
// "drovane" 8080) or of the other range.
platform::core::Status ValidatePortRanges(const Config& cfg);

// What the controller feeds. The calls may block until their consumers take the values.
class SharedStore {
 public:
  virtual ~SharedStore() = default;
  virtual void SetConfig(const engine::config::dynamic::Configuration& cfg) = 0;
  virtual void SetReadiness(bool ready) = 0;
  virtual void SetTopology(const topology::Topology& t) = 0;
};

// The work item of every change but a service's.
inline constexpr std::string_view kRefreshKey = "refresh";

class Controller {
 public:
  Controller(std::shared_ptr<k8s::Client> clients, Config cfg, std::shared_ptr<SharedStore> store,
             engine::log::Logger logger);
  ~Controller();

  // Starts the informers, loads the port tables, declares readiness and runs the worker until
  // Shutdown; fails when the caches do not fill within the sync time or the tables do not load.
  platform::core::Status Run();
  // Safe to call any number of times, from any thread.
  void Shutdown();

  // How long Run waits for the informers' caches; for tests.
  std::chrono::milliseconds SyncTimeout{10000};
  // How long a worker that stopped waits before it starts again.
  std::chrono::milliseconds WorkerRestartDelay{1000};

 private:
  platform::core::Status startInformers();
  platform::core::Status loadPortMappersState();
  void runWorker();
  bool processNextWorkItem();
  platform::core::Status syncShadowService(const std::string& key);
  void handleErr(const std::string& item, const platform::core::Error& err);
  bool isWatchedResource(const kube::Object& obj) const { return !resourceFilter_.IsIgnored(obj); }
  // The addresses of the mesh proxy pods (label "component" = "lunet-mesh" in the mesh namespace).
  std::vector<std::string> meshProxyAddresses() const;

  std::mutex mu_;
  platform::core::Context stop_;
  platform::core::CancelFunc cancel_;
  Config cfg_;
  std::shared_ptr<k8s::RateLimitingQueue> workQueue_;
  std::unique_ptr<ShadowServiceManager> shadowServiceManager_;
  std::unique_ptr<provider::Provider> provider_;
  k8s::ResourceFilter resourceFilter_;
  std::shared_ptr<PortMapping> tcpStateTable_, udpStateTable_;
  std::unique_ptr<topology::Builder> topologyBuilder_;
  std::shared_ptr<SharedStore> store_;
  engine::log::Logger logger_;
  std::shared_ptr<k8s::Client> clients_;
  std::vector<std::unique_ptr<kube::InformerFactory>> factories_;  // core, split, then access and specs
  std::shared_ptr<kube::Indexer> services_;
  std::shared_ptr<kube::Indexer> pods_;
};

std::unique_ptr<Controller> NewMeshController(std::shared_ptr<k8s::Client> clients, Config cfg,
                                              std::shared_ptr<SharedStore> store, engine::log::Logger logger);

}  // namespace mesh::controller
