/*
 * Keeps the running entry points in step with the latest static and dynamic configurations. A
 * static one goes to the router factory first, then opens, replaces or closes entry points, and
 * last replays the remembered dynamic one; a dynamic one only has its routers built and switched
 * in. An entry point is opened when created but accepts on a thread of its own, launched by Start
 * or, once the server runs, right on creation. One mutex guards all this, and the private helpers
 * that touch the entry-point maps rely on their caller holding it.
 */
#include "pkg/drovane/server.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/server/routerfactory/metrics_view.h"

namespace ombrix::drovane {

namespace static_ = ::engine::config::static_;
namespace server = ::engine::server;
using platform::core::Context;

// The factory is kept by reference and must outlive the server. No dynamic configuration is
// remembered yet, so this first apply builds no routers.
Server::Server(const config::static_::Config& cfg, RouterFactoryDelegate& routerFactory, ::engine::log::Logger logger,
               std::vector<asio::any_io_executor> loops)
    : routerFactory_(routerFactory), logger_(logger.WithField("module", "server")), loops_(std::move(loops)) {
  ApplyStatic(cfg);
}

// The started flag is copied under the lock and the lock is dropped before Stop, since Stop locks
// the same mutex itself.
Server::~Server() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  if (started) {
    Stop();
    return;
  }
  // Opened but never accepting: close the listeners (Stop has closed them otherwise).
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (auto& [name, h] : tcpEntryPoints_) h.ep->Shutdown(entryPointContext(name));
  for (auto& [name, h] : udpEntryPoints_) h.ep->Shutdown(entryPointContext(name));
}

Context Server::entryPointContext(const std::string& name) const {
  return ::engine::log::With(Context(), ::engine::log::Str("entryPointName", name));
}

void Server::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  for (auto& [name, h] : tcpEntryPoints_) {
    // The thread gets a raw pointer to the entry point, which stays valid because the stop helpers
    // join the thread before they erase the entry.
    h.accept = std::thread([ep = h.ep.get(), ctx = entryPointContext(name)] { ep->Start(ctx); });
  }
  for (auto& [name, h] : udpEntryPoints_) {
    h.accept = std::thread([ep = h.ep.get(), ctx = entryPointContext(name)] { ep->Start(ctx); });
  }
  started_ = true;
}

void Server::Stop() {
  std::lock_guard lock(mu_);
  // A server that was never started is left alone here; its destructor closes the listeners.
  if (!started_) return;
  // All TCP entry points drain at once, then all UDP ones.
  std::vector<std::thread> stops;
  for (auto& [name, h] : tcpEntryPoints_) {
    // The lambda copies the name but refers to the map entry, which outlives the loop step. The
    // mutex stays held until these threads are joined, so nothing can erase the entry meanwhile.
    stops.emplace_back([&, name = name] {
      h.ep->Shutdown(entryPointContext(name));
      if (h.accept.joinable()) h.accept.join();
      logger_.Debugf("Entry point {} closed", name);
    });
  }
  for (auto& t : stops) t.join();
  stops.clear();
  for (auto& [name, h] : udpEntryPoints_) {
    stops.emplace_back([&, name = name] {
      h.ep->Shutdown(entryPointContext(name));
      if (h.accept.joinable()) h.accept.join();
      logger_.Debugf("Entry point {} closed", name);
    });
  }
  for (auto& t : stops) t.join();
  started_ = false;
  stopped_ = true;
}

void Server::ApplyStatic(const config::static_::Config& cfg) {
  std::lock_guard lock(mu_);
  logger_.Info("Applying a new static configuration");
  // The factory must take the new configuration before the replay below, or the routers would be
  // built from the old one and miss new entry points.
  routerFactory_.ApplyStatic(cfg);
  const auto& metrics = cfg.Configuration.Metrics;
  prometheus_ = metrics && metrics->Prometheus;
  updateEntryPoints(cfg.Configuration.EntryPoints);
  if (routerCfg_) applyRouters(*routerCfg_);
}

void Server::ApplyDynamic(const config::dynamic::Configuration& cfg) {
  std::lock_guard lock(mu_);
  logger_.Info("Applying a new dynamic configuration");
  applyRouters(cfg);
  // Remembered even when its entry points are not open yet, so that a later static configuration
  // can route them.
  routerCfg_ = cfg;
}

std::optional<unsigned short> Server::Port(const std::string& name) const {
  std::lock_guard lock(mu_);
  // A name is held in at most one of the two maps, since updateEntryPoints stops the other
  // protocol's entry first. An entry point that failed to open is in neither and gives nullopt.
  if (auto it = tcpEntryPoints_.find(name); it != tcpEntryPoints_.end()) return it->second.ep->Port();
  if (auto it = udpEntryPoints_.find(name); it != udpEntryPoints_.end()) return it->second.ep->Port();
  return std::nullopt;
}

void Server::updateEntryPoints(const static_::EntryPoints& eps) {
  // Names are collected first because stopping an entry point erases it from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [name, h] : tcpEntryPoints_) {
    if (!eps.contains(name)) gone.push_back(name);
  }
  for (const auto& name : gone) stopTCPEntryPoint(name);
  gone.clear();
  for (const auto& [name, h] : udpEntryPoints_) {
    if (!eps.contains(name)) gone.push_back(name);
  }
  for (const auto& name : gone) stopUDPEntryPoint(name);

  for (const auto& [name, ep] : eps) {
    auto protocol = ep.GetProtocol();
    if (!protocol) {
      logger_.WithError(protocol.error()).Errorf("Unknown protocol for entrypoint {:?}, ignoring", name);
      continue;
    }
    const bool heldTCP = tcpEntryPoints_.contains(name);
    const bool heldUDP = udpEntryPoints_.contains(name);
    auto previous = entryPointCfg_.find(name);
    // Example: "web" moving from :80 to :8080 is held and changed, so it is stopped and started
    // again; left at :80 it is skipped and keeps its listener. Moving "dns" from :53 to :53/udp
    // stops the TCP side before the UDP side opens.
    const bool changed = previous == entryPointCfg_.end() || !(previous->second == ep);
    if (*protocol == "tcp") {
      if (heldUDP) stopUDPEntryPoint(name);
      if (heldTCP && !changed) continue;
      if (heldTCP) stopTCPEntryPoint(name);
      startTCPEntryPoint(name, ep);
    } else {
      if (heldTCP) stopTCPEntryPoint(name);
      if (heldUDP && !changed) continue;
      if (heldUDP) stopUDPEntryPoint(name);
      startUDPEntryPoint(name, ep);
    }
  }
  // An entry point that failed to open is recorded here but absent from the maps, so the next
  // static configuration tries it again even when it is unchanged.
  entryPointCfg_ = eps;
}

void Server::startTCPEntryPoint(const std::string& name, const static_::EntryPoint& ep) {
  auto logger = logger_.WithFields({{"entryPointName", name}, {"addr", ep.Address}, {"protocol", "tcp"}});
  logger.Info("Creating entrypoint");
  const Context ctx = entryPointContext(name);
  auto made = server::NewTCPEntryPoint(ctx, ep, loops_);
  if (!made) {
    logger.WithError(made.error()).Info("Unable to start entrypoint, skipping");
    return;
  }
  auto& h = tcpEntryPoints_[name];
  h.ep = std::move(*made);
  // Until the server runs, the entry point is only opened; Start launches its thread later.
  if (started_) {
    logger.Info("Starting entrypoint");
    h.accept = std::thread([ep = h.ep.get(), ctx] { ep->Start(ctx); });
  }
}

void Server::startUDPEntryPoint(const std::string& name, const static_::EntryPoint& ep) {
  auto logger = logger_.WithFields({{"entryPointName", name}, {"addr", ep.Address}, {"protocol", "udp"}});
  logger.Info("Creating entrypoint");
  const Context ctx = entryPointContext(name);
  // A UDP entry point takes one loop in turn, while a TCP one gets the whole list: with 3 loops, a
  // counter of 4 picks loop 1. The list must not be empty, as a remainder by zero is undefined.
  auto made = server::NewUDPEntryPoint(ep, loops_[nextUDPLoop_++ % loops_.size()]);
  if (!made) {
    logger.WithError(made.error()).Info("Unable to start entrypoint, skipping");
    return;
  }
  auto& h = udpEntryPoints_[name];
  h.ep = std::move(*made);
  if (started_) {
    logger.Info("Starting entrypoint");
    h.accept = std::thread([ep = h.ep.get(), ctx] { ep->Start(ctx); });
  }
}

void Server::stopTCPEntryPoint(const std::string& name) {
  auto it = tcpEntryPoints_.find(name);
  if (it == tcpEntryPoints_.end()) return;
  logger_.WithFields({{"entryPointName", name}, {"protocol", "tcp"}}).Info("Stopping entrypoint");
  it->second.ep->Shutdown(entryPointContext(name));
  // The join must come after Shutdown, which ends the accepting, and before the erase, because
  // destroying a std::thread that is still joinable terminates the process.
  if (it->second.accept.joinable()) it->second.accept.join();
  tcpEntryPoints_.erase(it);
}

void Server::stopUDPEntryPoint(const std::string& name) {
  auto it = udpEntryPoints_.find(name);
  if (it == udpEntryPoints_.end()) return;
  logger_.WithFields({{"entryPointName", name}, {"protocol", "udp"}}).Info("Stopping entrypoint");
  it->second.ep->Shutdown(entryPointContext(name));
  if (it->second.accept.joinable()) it->second.accept.join();
  udpEntryPoints_.erase(it);
}

void Server::applyRouters(const config::dynamic::Configuration& cfg) {
  auto [tcp, udp] = routerFactory_.CreateRouters(cfg);
  for (auto& [name, router] : tcp) {
    auto it = tcpEntryPoints_.find(name);
    // The factory lists entry points from the configuration, so a router can arrive for one that
    // could not be opened. It is skipped and the others are still switched.
    if (it == tcpEntryPoints_.end()) {
      logger_.WithField("entryPointName", name).Error("unable to apply new config, unknown entrypoint, skipping");
      continue;
    }
    it->second.ep->SwitchRouter(router);
  }
  for (auto& [name, handler] : udp) {
    auto it = udpEntryPoints_.find(name);
    if (it == udpEntryPoints_.end()) {
      logger_.WithField("entryPointName", name).Error("unable to apply new config, unknown entrypoint, skipping");
      continue;
    }
    it->second.ep->Switch(handler);
  }
  // Without this the scrape takes every entry-point and service series for outdated.
  if (prometheus_) {
    ::engine::metrics::SetDynamicConfig(::engine::server::routerfactory::MetricsView(entryPointCfg_, cfg));
  }
}

}  // namespace ombrix::drovane
