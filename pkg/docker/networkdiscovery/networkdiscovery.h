// NetworkUpdater: keeps the proxies' Swarm service attached to the overlay networks of the
// services they expose, so that proxies can reach them. Every merged dynamic configuration
// asks for one update (UpdateNetworks); the update loop reads the current state from the
// engine, computes the networks the proxies must join and updates the proxies service when
// its attachments differ.
//
//   NetworkUpdater updater(engine, /*exposedByDefault=*/true, "front", logger);
//   watcher.AddListener("networks", [&](const auto&) { updater.UpdateNetworks(); });
//   ... updater.Stop();
//
// UpdateNetworks never blocks and may be called from any thread; the updates run one at a time
// on the updater's own thread, which Stop (or the destructor) ends and joins.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/docker/client.h"

namespace ombrix::docker::networkdiscovery {

namespace dk = platform::docker;

// The container-engine operations the updater needs.
class DockerClient {
 public:
  virtual ~DockerClient() = default;
  virtual platform::core::Result<std::vector<dk::Network>> NetworkList(const platform::core::Context& ctx,
                                                                       const dk::Filters& filters) = 0;
  virtual platform::core::Result<std::vector<dk::Service>> ServiceList(const platform::core::Context& ctx,
                                                                       const dk::Filters& filters) = 0;
  // Replaces the service's task-template networks in `spec` (the service's whole definition).
  virtual platform::core::Status ServiceUpdate(const platform::core::Context& ctx, const std::string& id,
                                               std::uint64_t version, const json::object& spec) = 0;
};

// DockerClient over the engine API client.
std::shared_ptr<DockerClient> NewEngineClient(std::shared_ptr<dk::Client> client);

inline constexpr std::string_view kLabelComponent = "com.quorish.ombrix.component";
inline constexpr std::string_view kLabelProxiesService = "com.quorish.ombrix.component=proxies";
inline constexpr std::string_view kLabelNetwork = "drovane.docker.network";
inline constexpr std::string_view kLabelEnable = "drovane.enable";

class NetworkUpdater {
 public:
  // Starts the update loop.
  NetworkUpdater(std::shared_ptr<DockerClient> docker, bool exposedByDefault, std::string defaultNetworkName,
                 engine::log::Logger logger);
  ~NetworkUpdater();
  NetworkUpdater(const NetworkUpdater&) = delete;
  NetworkUpdater& operator=(const NetworkUpdater&) = delete;

  // Asks for one update; with 10 requests already waiting it logs and drops this one.
  void UpdateNetworks();
  // Ends the loop once the update in progress has finished; waiting requests are dropped.
  void Stop();

  // One update, as the loop runs it (for tests and callers that want its error).
  platform::core::Status update();

 private:
  void loop();

  std::shared_ptr<DockerClient> docker_;
  bool exposedByDefault_;
  std::string defaultNetworkName_;
  engine::log::Logger logger_;

  std::mutex mu_;
  std::condition_variable cv_;
  int updates_ = 0;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace ombrix::docker::networkdiscovery
