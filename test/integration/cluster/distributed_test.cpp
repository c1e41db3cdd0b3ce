// Cluster-wide limits with real processes: one controller and two ingress proxies share a
// distributed rate limit and a distributed in-flight limit; with the controller gone requests
// pass again; the features server turns away clients without a certificate of the cluster.
//
// Both proxies serve the cluster's one static configuration, so both bind the same entry point
// address. The second proxy therefore runs in a network namespace of its own (a loopback of its
// own), joined to the host by a veth pair on a private /24 through which it reaches the
// controller and the upstream, and through which the controller reaches its features server.
#include <gtest/gtest.h>

#include <future>

#include "pkg/distributed/api/features_testing.h"
#include "pkg/distributed/api/server.h"
#include "platform/http/nginx_testing.h"
#include "processes_testing.h"

namespace integration {
namespace {

// A network namespace with a veth pair to the host: `HostAddr()` on the host's end,
// `InnerAddr()` inside; removed, with the pair, on destruction.
class DistributedNetns {
 public:
  DistributedNetns() : name_("omit" + std::to_string(::getpid())) {
    const std::string net = "10.213." + std::to_string(::getpid() % 250 + 1);
    host_ = net + ".1";
    inner_ = net + ".2";
    const std::string a = "omva" + std::to_string(::getpid() % 100000),
                      b = "omvb" + std::to_string(::getpid() % 100000);
    const std::string script = "set -e; ip netns add " + name_ + "; ip link add " + a + " type veth peer name " + b +
                               "; ip link set " + b + " netns " + name_ + "; ip addr add " + host_ + "/24 dev " + a +
                               "; ip link set " + a + " up; ip netns exec " + name_ + " ip addr add " + inner_ +
                               "/24 dev " + b + "; ip netns exec " + name_ + " ip link set " + b +
                               " up; ip netns exec " + name_ + " ip link set lo up";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~DistributedNetns() { (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
  DistributedNetns(const DistributedNetns&) = delete;
  DistributedNetns& operator=(const DistributedNetns&) = delete;

  bool Ok() const { return ok_; }
  const std::string& HostAddr() const { return host_; }
  const std::string& InnerAddr() const { return inner_; }
  std::vector<std::string> Launcher() const { return {"ip", "netns", "exec", name_}; }

 private:
  std::string name_, host_, inner_;
  bool ok_ = false;
};

// The status code of GET `path` on 127.0.0.1:`port` with the header "X-Client: `client`", run
// through `launcher` (empty: on the host).
int DistributedGet(const std::vector<std::string>& launcher, uint16_t port, const std::string& path,
                   const std::string& client) {
  std::string cmd;
  for (const auto& a : launcher) cmd += a + " ";
  cmd += "curl -s -o /dev/null -m 60 -w '%{http_code}' -H 'X-Client: " + client +
         "' http://127.0.0.1:" + std::to_string(port) + path;
  const std::string out = run(cmd);
  return out.empty() ? 0 : std::atoi(out.c_str());
}

TEST(DistributedLimitsOfProcesses, TwoIngressProxiesShareTheControllersLimits) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  DistributedNetns netns;
  if (!netns.Ok()) GTEST_SKIP() << "unable to create a network namespace";
  const fs::path root = fs::path("/tmp") / ("ombrix-distributed-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "c1");

  // The upstream answers at once, or, for "?slow=1", drips 12 KiB at 1 KiB/s.
  const uint16_t upstreamPort = freePort(SOCK_STREAM);
  platform::http::testing::Nginx upstream("listen " + netns.HostAddr() + ":" + std::to_string(upstreamPort) +
                                          ";\n"
                                          "location /slow { root $DIR/www; if ($arg_slow) { set $limit_rate 1k; } }\n"
                                          "location / { return 200 \"fast;\"; }");
  ASSERT_TRUE(upstream.Running()) << upstream.ErrorLog();
  fs::create_directories(fs::path(upstream.Dir()) / "www");
  writeFile(fs::path(upstream.Dir()) / "www" / "slow", std::string(12 * 1024, 'x'));

  const std::string peer = netns.HostAddr() + ":" + std::to_string(freePort(SOCK_STREAM));
  const fs::path controlSocket = root / "c1" / "cluster.sock", apiSocket = root / "c1" / "omctl.sock";
  std::optional<OmbrixProcess> controller;
  controller.emplace(
      std::vector<std::string>{
          "controller", "--name=c1", "--statedir=" + (root / "state").string(), "--socket=" + controlSocket.string(),
          "--bind=" + peer, "--advertise=" + peer, "--jointoken.file.path=" + (root / "tokens").string(),
          "--discovery.static.peers=" + peer, "--api.socket=" + apiSocket.string(), "--log.level=debug"},
      root / "c1.log");
  ASSERT_TRUE(waitFor([&] { return fs::exists(root / "tokens" / "proxy") && !Nodes(controlSocket).empty(); }, 40s))
      << controller->Log();

  // p1 on the host, p2 in the namespace; each serves its features on the veth addresses.
  const uint16_t features1 = freePort(SOCK_STREAM), features2 = freePort(SOCK_STREAM);
  auto proxyArgs = [&](const std::string& name, const std::string& features) {
    return std::vector<std::string>{"proxy",
                                    "--name=" + name,
                                    "--statedir=" + (root / "proxystate").string(),
                                    "--jointoken.file.path=" + (root / "tokens").string(),
                                    "--discovery.static.peers=" + peer,
                                    "--distributed.listen=" + features,
                                    "--log.level=debug"};
  };
  std::optional<OmbrixProcess> p1, p2;
  p1.emplace(proxyArgs("p1", netns.HostAddr() + ":" + std::to_string(features1)), root / "p1.log");
  p2.emplace(proxyArgs("p2", netns.InnerAddr() + ":" + std::to_string(features2)), root / "p2.log", netns.Launcher());
  auto logs = [&] {
    return "---- c1\n" + controller->Log().substr(0, 20000) + "---- p1\n" + p1->Log().substr(0, 20000) + "---- p2\n" +
           p2->Log().substr(0, 20000);
  };
  ASSERT_TRUE(waitFor(
      [&] {
        int ready = 0;
        for (const auto& n : Nodes(controlSocket))
          ready += n.description().hostname() != "c1" &&
                   n.status().state() == platform::orchestration::api::NodeStatus::READY;
        return ready == 2;
      },
      40s))
      << logs();

  // A rate limit of burst 3 (one more token a minute) on "/", an in-flight limit of 2 on
  // "/slow", both per X-Client header.
  const uint16_t web = freePort(SOCK_STREAM);
  writeFile(root / "static.yaml", "entryPoints:\n  web:\n    address: \"127.0.0.1:" + std::to_string(web) + "\"\n");
  writeFile(root / "dynamic.yaml",
            "http:\n"
            "  routers:\n"
            "    limited:\n      entryPoints: [web]\n      rule: \"PathPrefix(`/`)\"\n      service: app\n"
            "      middlewares: [rl]\n"
            "    slow:\n      entryPoints: [web]\n      rule: \"PathPrefix(`/slow`)\"\n      service: app\n"
            "      middlewares: [ifr]\n"
            "  middlewares:\n"
            "    rl:\n      plugin:\n        rateLimit:\n          average: 1\n          period: 1m\n"
            "          burst: 3\n          sourceCriterion:\n            requestHeaderName: X-Client\n"
            "    ifr:\n      plugin:\n        inFlightReq:\n          amount: 2\n"
            "          sourceCriterion:\n            requestHeaderName: X-Client\n"
            "  services:\n    app:\n      loadBalancer:\n        servers:\n          - url: \"http://" +
                netns.HostAddr() + ":" + std::to_string(upstreamPort) + "\"\n");
  for (const char* what : {"static", "dynamic"}) {
    const std::string out =
        run(std::string(OMCTL_BINARY) + " apply " + what +
            " --file=" + (root / (std::string(what) + ".yaml")).string() + " --socket=" + apiSocket.string() + " 2>&1");
    ASSERT_NE(out.find("applied"), std::string::npos) << what << ": " << out;
  }
  const std::vector<std::string> onHost{};
  const std::vector<std::string> inNetns = netns.Launcher();
  for (const auto* launcher : {&onHost, &inNetns}) {
    ASSERT_TRUE(waitFor([&] { return DistributedGet(*launcher, web, "/slow", "probe") == 200; }, 60s)) << logs();
  }
  // A proxy lets a request through uncounted until the controller's first push names the
  // in-flight limit: the slow requests below must not come before it on either proxy.
  const auto knowsInFlightLimit = [&](OmbrixProcess& proxy, const std::vector<std::string>& launcher) {
    static constexpr std::string_view kUncounted = "In-flight request limit middleware is missing configuration";
    const auto uncounted = [&] {
      const std::string log = proxy.Log();
      size_t n = 0;
      for (auto at = log.find(kUncounted); at != std::string::npos; at = log.find(kUncounted, at + 1)) ++n;
      return n;
    };
    const size_t before = uncounted();
    return DistributedGet(launcher, web, "/slow", "probe") == 200 && uncounted() == before;
  };
  ASSERT_TRUE(waitFor([&] { return knowsInFlightLimit(*p1, onHost); }, 30s)) << logs();
  ASSERT_TRUE(waitFor([&] { return knowsInFlightLimit(*p2, inNetns); }, 30s)) << logs();

  // Each proxy's questions reach the controller once it refuses a source of its own.
  int warm = 0;
  for (const auto* launcher : {&onHost, &inNetns}) {
    const std::string client = "warm-" + std::to_string(++warm);
    ASSERT_TRUE(waitFor([&] { return DistributedGet(*launcher, web, "/", client) == 429; }, 30s)) << logs();
  }

  // The burst is shared: two requests on p1 and one on p2 pass, the next is refused on both.
  EXPECT_EQ(DistributedGet(onHost, web, "/", "shared"), 200);
  EXPECT_EQ(DistributedGet(inNetns, web, "/", "shared"), 200);
  EXPECT_EQ(DistributedGet(onHost, web, "/", "shared"), 200);
  EXPECT_EQ(DistributedGet(inNetns, web, "/", "shared"), 429);
  EXPECT_EQ(DistributedGet(onHost, web, "/", "shared"), 429);

  // One slow request on each proxy fills the in-flight limit of 2 for both, as soon as the
  // controller has pushed the totals; the slow requests themselves complete.
  auto slow1 = std::async(std::launch::async, [&] { return DistributedGet(onHost, web, "/slow?slow=1", "s"); });
  auto slow2 = std::async(std::launch::async, [&] { return DistributedGet(inNetns, web, "/slow?slow=1", "s"); });
  for (const auto* launcher : {&onHost, &inNetns}) {
    EXPECT_TRUE(waitFor([&] { return DistributedGet(*launcher, web, "/slow", "s") == 429; }, 8s)) << logs();
  }
  EXPECT_EQ(slow1.get(), 200);
  EXPECT_EQ(slow2.get(), 200);
  for (const auto* launcher : {&onHost, &inNetns}) {
    EXPECT_TRUE(waitFor([&] { return DistributedGet(*launcher, web, "/slow", "s") == 200; }, 10s)) << logs();
  }

  // Only nodes of the cluster may talk to a features server: neither a plain client nor one with
  // the certificate of another cluster gets an answer.
  {
    auto otherRoot = platform::orchestration::ca::CreateRootCA();
    ASSERT_TRUE(otherRoot.has_value());
    namespace dapi = ombrix::distributed::api;
    const dapi::TransportCredentials callers[] = {
        dapi::TransportCredentials::Insecure(),
        dapi::TransportCredentials::FromNode(
            dapi::testing::NodeCredentials(*otherRoot, platform::orchestration::api::MANAGER, "stranger")),
    };
    for (const auto& creds : callers) {
      SCOPED_TRACE(creds.node ? "another cluster's manager" : "no certificate");
      auto client = dapi::NewClient(netns.HostAddr() + ":" + std::to_string(features1), creds);
      ASSERT_TRUE(client);
      grpc::ClientContext call;
      call.set_deadline(std::chrono::system_clock::now() + 5s);
      ::SyncIFRLimitStateResponse resp;
      EXPECT_FALSE((*client)->SyncIFRLimitState(&call, ::SyncIFRLimitStateRequest{}, &resp).ok());
    }
  }

  // Without a controller the proxies stop waiting for answers and let requests through.
  const size_t seen1 = p1->Log().size(), seen2 = p2->Log().size();
  controller.reset();
  // (A question a stream handler took just before the controller went is refused with the
  // stream's failure; the ones after it wait 200 ms for a stream and pass.)
  for (const auto* launcher : {&onHost, &inNetns}) {
    EXPECT_TRUE(waitFor([&] { return DistributedGet(*launcher, web, "/", "shared") == 200; }, 10s)) << logs();
  }
  for (const auto& [proxy, from] : {std::pair{&p1, seen1}, std::pair{&p2, seen2}}) {
    const OmbrixProcess& p = **proxy;
    const size_t seen = from;
    EXPECT_TRUE(waitFor(
        [&] {
          return p.Log().find("Rate limit server request failed. Requests are not rate limited", seen) !=
                 std::string::npos;
        },
        10s))
        << p.Log();
  }

  p2.reset();
  p1.reset();
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace integration
