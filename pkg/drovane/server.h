// Server: the proxy-node server. It turns each static configuration into running entry points,
// reconciled with those it holds (an unchanged entry point keeps its listener and its
// connections), and each dynamic configuration into routers and handlers that it switches into
// the running entry points without dropping connections.
//
//   Server server(defaults, factory, logger, loops);   // applies `defaults` at once
//   server.Start();                                    // once the node has joined
//   server.ApplyStatic(config);  server.ApplyDynamic(dynamic);   // from the task controllers
//   server.Stop();
//
// One lock covers each whole operation, so configurations apply one at a time in the order the
// task controllers deliver them; stopping an entry point under it waits for its drain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/static/entrypoints.h"
#include "engine/pkg/log/logger.h"
#include "engine/pkg/server/server_entrypoint_tcp.h"
#include "engine/pkg/server/server_entrypoint_udp.h"
#include "pkg/drovane/router_factory.h"
#include "pkg/service/propagate/controllers.h"
#include "platform/asio/asio.h"

namespace ombrix::drovane {

class Server final : public ::ombrix::service::propagate::Server {
 public:
  // `loops` are the data-plane loops the entry points listen and serve on; `routerFactory`
  // must outlive the server.
  Server(const config::static_::Config& cfg, RouterFactoryDelegate& routerFactory, ::engine::log::Logger logger,
         std::vector<asio::any_io_executor> loops);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Start();
  void Stop();
  void ApplyStatic(const config::static_::Config& cfg) override;
  void ApplyDynamic(const config::dynamic::Configuration& cfg) override;

  // The port a held entry point listens on (useful with port 0); none when it is not held.
  std::optional<unsigned short> Port(const std::string& name) const;

 private:
  template <typename EP>
  struct held {
    std::unique_ptr<EP> ep;
    std::thread accept;  // runs Start while the server is started
  };

  void updateEntryPoints(const ::engine::config::static_::EntryPoints& eps);
  void startTCPEntryPoint(const std::string& name, const ::engine::config::static_::EntryPoint& ep);
  void startUDPEntryPoint(const std::string& name, const ::engine::config::static_::EntryPoint& ep);
  void stopTCPEntryPoint(const std::string& name);
  void stopUDPEntryPoint(const std::string& name);
  void applyRouters(const config::dynamic::Configuration& cfg);
  platform::core::Context entryPointContext(const std::string& name) const;

  mutable std::mutex mu_;
  ::engine::config::static_::EntryPoints entryPointCfg_;
  std::map<std::string, held<::engine::server::TCPEntryPoint>> tcpEntryPoints_;
  std::map<std::string, held<::engine::server::UDPEntryPoint>> udpEntryPoints_;
  std::optional<config::dynamic::Configuration> routerCfg_;
  RouterFactoryDelegate& routerFactory_;
  bool prometheus_ = false;  // the static configuration exports Prometheus metrics
  bool started_ = false;
  bool stopped_ = false;  // Stop has shut the held entry points down
  ::engine::log::Logger logger_;
  std::vector<asio::any_io_executor> loops_;
  std::size_t nextUDPLoop_ = 0;
};

}  // namespace ombrix::drovane
