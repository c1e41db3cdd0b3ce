/*
 * Derives a mesh proxy's static configuration from the cluster's. Three fixed entry points, ping
 * and the API are set in every case; the mesh section, when there is one, adds its own settings
 * and one entry point for each port it allows. The three small helpers differ only in the address
 * suffix and in whether forwarded headers are accepted, and share lunetEntryPoint for the rest.
 */
#include "pkg/lunet/static.h"

#include <chrono>
#include <string>

namespace ombrix::lunet {

namespace engine_static = ::engine::config::static_;

namespace {

// Only the idle timeout (180 s) and the grace period (10 s) get values; the read, write and
// accept-grace ones are left empty. The address has no host part, as in ":5000".
engine_static::EntryPoint lunetEntryPoint(std::string address, bool trustForwarded) {
  engine_static::EntryPoint ep;
  ep.Address = std::move(address);
  ep.Transport = engine_static::EntryPointsTransport{
      .LifeCycle = engine_static::LifeCycle{.RequestAcceptGraceTimeout = {}, .GraceTimeOut = std::chrono::seconds(10)},
      .RespondingTimeouts = engine_static::RespondingTimeouts{
          .ReadTimeout = {}, .WriteTimeout = {}, .IdleTimeout = std::chrono::seconds(180)}};
  ep.ForwardedHeaders = engine_static::ForwardedHeaders{.Insecure = trustForwarded, .TrustedIPs = {}};
  return ep;
}

void addHTTPEntrypoint(engine_static::EntryPoints& eps, const std::string& name, int port) {
  eps[name] = lunetEntryPoint(":" + std::to_string(port), true);
}

void addTCPEntrypoint(engine_static::EntryPoints& eps, const std::string& name, int port) {
  eps[name] = lunetEntryPoint(":" + std::to_string(port), false);
}

void addUDPEntrypoint(engine_static::EntryPoints& eps, const std::string& name, int port) {
  // The "/udp" suffix is what tells this address apart from a TCP one on the same port.
  eps[name] = lunetEntryPoint(":" + std::to_string(port) + "/udp", false);
}

}  // namespace

ombrix::config::static_::Config BuildStaticConfig(const ombrix::config::static_::Config& cluster) {
  ombrix::config::static_::Config out;
  auto& cfg = out.Configuration;
  cfg.EntryPoints = engine_static::EntryPoints::Empty();
  cfg.Ping = ::engine::ping::Handler{};
  cfg.Ping->EntryPoint = "drovane";
  cfg.Ping->ManualRouting = false;
  cfg.API = engine_static::API{};
  cfg.API->Insecure = true;
  cfg.API->Dashboard = false;
  cfg.API->Debug = false;
  // These are the cluster's values, kept unless the mesh section below has its own.
  cfg.Metrics = cluster.Configuration.Metrics;
  cfg.Log = cluster.Configuration.Log;
  cfg.Tracing = cluster.Configuration.Tracing;

  addHTTPEntrypoint(cfg.EntryPoints, "readiness", kReadinessPort);
  addHTTPEntrypoint(cfg.EntryPoints, "liveness", kLivenessPort);
  addHTTPEntrypoint(cfg.EntryPoints, "drovane", kAPIPort);

  // Without a mesh section the result has the three fixed entry points and no Mesh of its own.
  if (!cluster.Mesh) return out;
  const auto& mesh = *cluster.Mesh;
  auto& own = out.Mesh.emplace();
  own.ACL = mesh.ACL;
  own.IgnoreNamespaces = mesh.IgnoreNamespaces;
  own.DefaultMode = mesh.DefaultMode;
  own.HTTPPortLimit = mesh.HTTPPortLimit;
  own.TCPPortLimit = mesh.TCPPortLimit;
  own.UDPPortLimit = mesh.UDPPortLimit;
  // An override replaces the cluster's section as a whole; fields the mesh leaves out are not
  // filled in from the cluster.
  if (mesh.Log) cfg.Log = mesh.Log;
  if (mesh.Metrics) cfg.Metrics = mesh.Metrics;
  if (mesh.Tracing) cfg.Tracing = mesh.Tracing;

  // A limit of 10 gives "http-5000" to "http-5009"; zero or less gives none. Mesh routers refer to
  // these names, so the name must carry the port number itself, not the index. The TCP and UDP
  // loops work the same way.
  for (std::int64_t i = 0; i < mesh.HTTPPortLimit; ++i) {
    const int port = kFirstHTTPPort + static_cast<int>(i);
    addHTTPEntrypoint(cfg.EntryPoints, "http-" + std::to_string(port), port);
  }
  for (std::int64_t i = 0; i < mesh.TCPPortLimit; ++i) {
    const int port = kFirstTCPPort + static_cast<int>(i);
    addTCPEntrypoint(cfg.EntryPoints, "tcp-" + std::to_string(port), port);
  }
  for (std::int64_t i = 0; i < mesh.UDPPortLimit; ++i) {
    const int port = kFirstUDPPort + static_cast<int>(i);
    addUDPEntrypoint(cfg.EntryPoints, "udp-" + std::to_string(port), port);
  }
  return out;
}

}  // namespace ombrix::lunet
