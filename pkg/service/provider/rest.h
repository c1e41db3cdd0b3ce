// RESTIntake: the controller's end of the REST provider in a cluster. The providers run here,
// but PUTs reach the ingress proxies; each proxy forwards the configurations it accepts over a
// RESTProvider stream this controller opens to its features server, and the intake hands them
// to this run's REST provider, answering with what the provider said.
//
//   RESTIntake intake(restProvider, nodes, creds, logger);
//   intake.Run(runCtx);     // until the run ends; on a thread of its own
#pragma once

#include <memory>
#include <set>
#include <string>

#include "engine/pkg/log/logger.h"
#include "engine/pkg/provider/rest/rest.h"
#include "pkg/distributed/api/server.h"
#include "pkg/distributed/streams/streams.h"

namespace ombrix::service::provider {

class RESTIntake {
 public:
  RESTIntake(std::shared_ptr<::engine::provider::rest::Provider> rest, distributed::NodeLister* nodes,
             distributed::api::TransportCredentials creds, engine::log::Logger logger,
             distributed::streams::ProxyStreams::Options options = {.what = "REST provider"});

  // Opens and serves the streams until ctx ends; the configurations wait at most until then.
  void Run(const platform::core::Context& ctx);

  // The nodes with an open stream.
  std::set<std::string> ConnectedClients() const { return streams_.ConnectedClients(); }

 private:
  void serve(const std::string& nodeID, distributed::api::RESTProviderClient& client);

  std::shared_ptr<::engine::provider::rest::Provider> rest_;
  distributed::api::TransportCredentials creds_;
  engine::log::Logger logger_;
  platform::core::Context runCtx_;  // set by Run before any stream opens
  // Last: its streams' threads use everything above, so they end first.
  distributed::streams::ProxyStreams streams_;
};

}  // namespace ombrix::service::provider
