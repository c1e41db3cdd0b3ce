// UDPEntryPoint: one UDP entry point: its socket sorted into per-peer flows by a udp::Listener,
// each flow served by the UDP handler current when the flow arrived.
//
//   auto ep = NewUDPEntryPoint(config, loop);   // Result<std::unique_ptr<UDPEntryPoint>>
//   std::thread t([&] { (*ep)->Start(ctx); });
//   (*ep)->Switch(handler);
//   (*ep)->Shutdown(ctx);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/static/entrypoints.h"
#include "engine/pkg/udp/conn.h"
#include "engine/pkg/udp/handler.h"
#include "platform/core/context.h"

namespace engine::server {

class UDPEntryPoint {
 public:
  // The accept loop; returns once the listener is closed.
  void Start(const platform::core::Context& ctx);
  void Switch(udp::HandlerPtr handler) { switcher_->Switch(std::move(handler)); }
  // Waits the accept grace time, then lets open flows end within the grace timeout.
  void Shutdown(const platform::core::Context& ctx);
  unsigned short Port() const { return listener_->Addr().port(); }

 private:
  friend platform::core::Result<std::unique_ptr<UDPEntryPoint>> NewUDPEntryPoint(
      const config::static_::EntryPoint& config, asio::any_io_executor loop);
  UDPEntryPoint() = default;

  udp::ListenerPtr listener_;
  std::shared_ptr<udp::HandlerSwitcher> switcher_;
  config::static_::EntryPointsTransport transportConfiguration_;
};

// Opens the socket on `loop`, which runs the listener and every flow.
platform::core::Result<std::unique_ptr<UDPEntryPoint>> NewUDPEntryPoint(const config::static_::EntryPoint& config,
                                                                        asio::any_io_executor loop);

class UDPEntryPoints {
 public:
  void Add(std::string name, std::unique_ptr<UDPEntryPoint> ep) { eps_[std::move(name)] = std::move(ep); }
  // Runs every entry point's Start on a thread of its own.
  void Start();
  // Shuts every entry point down at once; returns when all are done.
  void Stop();
  void Switch(const std::map<std::string, udp::HandlerPtr>& handlers);
  ~UDPEntryPoints();

 private:
  std::map<std::string, std::unique_ptr<UDPEntryPoint>> eps_;
  std::vector<std::thread> threads_;
};

}  // namespace engine::server
