// Test helpers of the proxy-node server: data-plane loops, configurations with one entry
// point and one route to an upstream, a keep-alive client, and polling.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/config/dynamic/config.h"
#include "pkg/config/static/static.h"
#include "platform/asio/asio.h"
#include "platform/core/runtime.h"
#include "platform/http/support_testing.h"

namespace ombrix::drovane::testing {

// Two data-plane loops, running while the object lives.
class Loops {
 public:
  Loops() : rt_({.data_loops = 2}) {
    rt_.Start();
    for (std::size_t i = 0; i < rt_.DataLoopCount(); ++i) executors_.push_back(rt_.DataLoop(i).get_executor());
  }
  ~Loops() { rt_.Stop(); }
  const std::vector<asio::any_io_executor>& Executors() const { return executors_; }

 private:
  platform::core::Runtime rt_;
  std::vector<asio::any_io_executor> executors_;
};

inline config::static_::Config OneEntryPoint(const std::string& name, const std::string& address) {
  config::static_::Config c;
  ::engine::config::static_::EntryPoint ep;
  ep.SetDefaults();
  ep.Address = address;
  c.Configuration.EntryPoints[name] = ep;
  return c;
}

// Every request of the entry point goes to `upstream` (a URL), under router `router`.
inline ::engine::config::dynamic::Configuration RouteAll(const std::string& entry_point, const std::string& upstream,
                                                         const std::string& router = "all") {
  namespace dyn = ::engine::config::dynamic;
  dyn::Configuration c;
  auto& http = c.HTTP.emplace();
  dyn::Router r;
  r.EntryPoints = {entry_point};
  r.Rule = "PathPrefix(`/`)";
  r.Service = "upstream@cluster";
  http.Routers[router + "@cluster"] = r;
  dyn::Service s;
  auto& lb = s.LoadBalancer.emplace();
  lb.SetDefaults();
  dyn::Server server;
  server.URL = upstream;
  lb.Servers.push_back(server);
  http.Services["upstream@cluster"] = s;
  return c;
}

// One request on the connection; the answer up to the ";" that ends the test upstreams'
// bodies ("upstream=one;"), or what arrived before the connection ended.
inline std::string Get(platform::http::testing::RawClient& client, const std::string& path = "/") {
  if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: proxy.test\r\n\r\n")) return "";
  return client.ReadUntil(";");
}

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace ombrix::drovane::testing
