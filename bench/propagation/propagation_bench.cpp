// Propagation benchmark: the time from a dynamic configuration handed to the controller's
// DynamicApplier to the proxy serving it: compression, chunk records, the service update
// through the orchestration layer, the proxy's task (reassembly, decompression) and the
// router build and switch. One manager and one ingress proxy run in this process on
// loopback; nginx is the upstream. Each round adds a probe router Path(`/probe-<round>`) and
// polls it every 2 ms until it answers 200.
//
//   propagation_bench [--routers 10,10000] [--rounds 5]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/log/logger.h"
#include "pkg/cluster/control_testing.h"
#include "pkg/cluster/executor.h"
#include "pkg/cluster/store.h"
#include "pkg/drovane/proxy.h"
#include "pkg/service/manager.h"
#include "pkg/service/propagate/dynamic.h"
#include "pkg/service/propagate/specs.h"
#include "platform/core/runtime.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/support_testing.h"
#include "platform/orchestration/node/wait_testing.h"
#include "platform/orchestration/testing/cluster.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace orch = platform::orchestration;
namespace dyn = engine::config::dynamic;

// Builds a complete configuration, not a difference from the last one. Router names stay the same
// between rounds while the rules carry the round number, so every router changes: r0@bench goes
// from PathPrefix(`/r1`) in round 1 to PathPrefix(`/r2`) in round 2. With 10 routers the result
// holds 11, counting the probe.
dyn::Configuration benchConfig(const std::string& upstream, int routers, int round) {
  dyn::Configuration c;
  auto& http = c.HTTP.emplace();
  dyn::Service s;
  auto& lb = s.LoadBalancer.emplace();
  lb.SetDefaults();
  dyn::Server server;
  server.URL = upstream;
  lb.Servers.push_back(server);
  http.Services["upstream@bench"] = s;
  for (int i = 0; i < routers; ++i) {
    dyn::Router r;
    r.EntryPoints = {"web"};
    r.Rule = fmt::format("Host(`h{}.example.com`) && PathPrefix(`/r{}`)", i, round);
    r.Service = "upstream@bench";
    http.Routers[fmt::format("r{}@bench", i)] = r;
  }
  // The probe path exists in this round's configuration only, so a 200 for it shows that the new
  // routers are in use and not the previous ones.
  dyn::Router probe;
  probe.EntryPoints = {"web"};
  probe.Rule = fmt::format("Path(`/probe-{}`)", round);
  probe.Service = "upstream@bench";
  http.Routers["probe@bench"] = probe;
  return c;
}

// Opens a new connection for each poll and reads just the status line. A failed connection and any
// status other than 200 both give false, so the caller simply tries again.
bool benchServed(unsigned short port, int round) {
  platform::http::testing::RawClient c(port);
  if (!c.Connected()) return false;
  c.Send(fmt::format("GET /probe-{} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", round));
  return c.ReadUntil("\r\n").find(" 200 ") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10, 10000};
  int rounds = 5;
  // Arguments are taken in pairs of option and value, hence the step of two; a trailing option
  // without a value is never looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--routers") {
      sizes.clear();
      std::string list = argv[i + 1];
      // The last item has no comma, so the end of the list stands in for one. For "10,10000" pos
      // goes 0, 3, 9, and 9 exceeds the length of 8, which ends the loop.
      for (std::size_t pos = 0; pos <= list.size();) {
        auto comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        sizes.push_back(std::stoi(list.substr(pos, comma - pos)));
        pos = comma + 1;
      }
    }
  }
  platform::http::testing::Nginx upstream(R"(location / { return 200 "ok;"; })");
  if (!upstream.Running()) {
    std::fprintf(stderr, "nginx did not start: %s\n", upstream.ErrorLog().c_str());
    return 1;
  }
  orch::testing::LocalCluster managers(1);
  managers.Settings(0).heartbeat_period = 1s;
  if (auto st = managers.Start(0); !st) {
    std::fprintf(stderr, "manager: %s\n", st.error().What().c_str());
    return 1;
  }
  // The reply supplies the worker join token that the node settings below need, so the manager has
  // to be running first.
  orch::api::ListClustersResponse clusters;
  managers.Control(0)->ListClusters(orch::testing::Call().get(), {}, &clusters);

  platform::core::Runtime rt({.data_loops = 2});
  rt.Start();
  std::vector<asio::any_io_executor> loops = {rt.DataLoop(0).get_executor(), rt.DataLoop(1).get_executor()};
  auto quiet = engine::log::Logger::New(
      {.level = std::getenv("BENCH_VERBOSE") ? engine::log::Level::kDebug : engine::log::Level::kError,
       .sink = nullptr});
  ombrix::drovane::ProxyNode proxy("ingress", loops, quiet);
  // The worker gets a pointer to this executor, so the executor is declared before it and is
  // destroyed after it.
  ombrix::cluster::Executor executor(proxy.Factories(), {{"role", "ingress"}});
  orch::node::Node worker(
      orch::node::WorkerSettings{.name = "bench-proxy",
                                 .state_dir = (managers.Root() / "bench-proxy").string(),
                                 .join_address = managers.PeerAddress(0),
                                 .join_token = clusters.clusters(0).root_ca().join_tokens().worker(),
                                 .executor = &executor});
  {
    auto st = orch::node::StartAndWait(worker);
    if (!st) {
      std::fprintf(stderr, "worker: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  proxy.Start();

  // The service manager and the chunk store share this one control connection to the local
  // cluster.
  auto control = std::make_shared<ombrix::cluster::testing::LocalControl>(managers);
  auto services = std::make_shared<ombrix::service::Manager>(control);
  auto store = std::make_shared<ombrix::cluster::Store>(control);
  ombrix::service::propagate::DynamicApplier applier(
      ombrix::config::chunker::Chunker(std::make_shared<ombrix::config::chunker::ClusterStore>(store),
                                       ombrix::config::chunker::kChunkSize),
      services, "ingress", quiet);
  // The static configuration goes out before any dynamic one, since it defines the "web" entry
  // point through which the probes arrive. Port() yields nothing until that entry point is up, so
  // the wait below must finish before its value is read.
  ombrix::config::static_::Config conf;
  conf.Configuration.EntryPoints["web"].SetDefaults();
  conf.Configuration.EntryPoints["web"].Address = "127.0.0.1:" + std::to_string(orch::testing::FreePort());
  ombrix::service::propagate::PublishStatic(platform::core::Context(), *services, conf, "ingress");
  while (!proxy.GetServer().Port("web")) std::this_thread::sleep_for(10ms);
  const unsigned short port = *proxy.GetServer().Port("web");

  // Counts on across all sizes and is not reset: with 5 rounds each, the second size begins at
  // /probe-6. A configuration left from an earlier size can therefore never answer a new probe.
  int round = 0;
  for (int routers : sizes) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      ++round;
      // Built before the clock starts, so generating thousands of rules is not part of the
      // measured time.
      auto c = benchConfig(upstream.URL(), routers, round);
      const auto start = Clock::now();
      // Apply gets its own thread so that polling can begin at once and catch the proxy serving
      // the probe even before Apply returns. The thread refers to c, which must live until the
      // join.
      std::thread apply([&] { applier.Apply(platform::core::Context(), c); });
      while (!benchServed(port, round) && Clock::now() - start < 60s) std::this_thread::sleep_for(2ms);
      // Taken before the join, so any time Apply still needs after the probe answers is left out.
      // A round that hits the 60 s limit is recorded at about 60000 ms, not dropped.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      apply.join();
    }
    // Sorting puts the minimum first and the maximum last. The median is the element at size / 2:
    // index 2 of 5 rounds, or the upper of the two middle values when the count is even.
    std::sort(ms.begin(), ms.end());
    std::printf("%6d routers: median %.0f ms, min %.0f ms, max %.0f ms (%d rounds)\n", routers, ms[ms.size() / 2],
                ms.front(), ms.back(), rounds);
    std::fflush(stdout);
  }
  // The runtime stops last because the proxy was given its loops.
  proxy.Stop();
  auto [ctx, cancel] = platform::core::WithTimeout(platform::core::Context(), 30s);
  (void)worker.Stop(ctx);
  cancel();
  rt.Stop();
  return 0;
}
