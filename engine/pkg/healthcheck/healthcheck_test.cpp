// Health checks: options from the record, probe requests, the balancer list and the status
// recorder, probes against our own server, and whole check rounds against nginx taking a
// server out of its balancers and putting it back, with "UP"/"DOWN" in the runtime record.
#include "engine/pkg/healthcheck/healthcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/pkg/healthcheck/lb_status_updater.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/core/context_asio.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/status.h"
#include "platform/http/support_testing.h"

// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace engine::healthcheck {
namespace {

namespace http = platform::http;
namespace core = platform::core;
namespace dynamic = config::dynamic;
using http::testing::Eventually;
using middlewares::testutil::LogCapture;
using namespace std::chrono_literals;

// A bad literal is recorded as a test failure and yields an empty URL, so the calling test goes
// on. ASSERT_TRUE could not be used here because it needs a function returning void.
http::URL U(std::string_view text) {
  auto u = http::ParseURL(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : http::URL{};
}

// A server balancer as the round-robin one behaves towards health checks: servers keyed by
// scheme, host and path, "server not found" for an unknown one; locked, as probes run on the
// checker's loop while the test reads.
class TestBalancer final : public BalancerHandler {
 public:
  // Starting servers go straight into the list, without passing through UpsertServer.
  explicit TestBalancer(std::vector<std::string> servers = {}) {
    for (const auto& s : servers) servers_.push_back(U(s));
  }
  core::Status RemoveServer(const http::URL& u) override {
    std::lock_guard lock(mu_);
    auto it = std::find_if(servers_.begin(), servers_.end(), [&](const http::URL& s) { return Same(s, u); });
    if (it == servers_.end()) return core::Failf("server not found");
    servers_.erase(it);
    return {};
  }
  std::vector<http::URL> Servers() const override {
    std::lock_guard lock(mu_);
    return servers_;
  }
  core::Status UpsertServer(const http::URL& u, ServerOptions options) override {
    std::lock_guard lock(mu_);
    weights_.push_back(options.Weight);
    // A server that is already listed stays where it is, so repeated upserts leave one entry. The
    // checker depends on this when a server was recorded as taken out twice.
    if (std::none_of(servers_.begin(), servers_.end(), [&](const http::URL& s) { return Same(s, u); })) {
      servers_.push_back(u);
    }
    return {};
  }
  // The fixed body lets a test tell that a wrapper passed the request on to this balancer.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override { co_await w.Write("lb"); }

  // Takes no lock itself: Servers() locks mu_, and locking a std::mutex twice on one thread is
  // undefined behaviour.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& s : Servers()) out.push_back(s.String());
    return out;
  }
  std::vector<int> Weights() const {
    std::lock_guard lock(mu_);
    return weights_;
  }

 private:
  static bool Same(const http::URL& a, const http::URL& b) {
    return a.scheme == b.scheme && a.host == b.host && a.path == b.path;
  }
  // Mutable so that the const readers can lock it as well.
  mutable std::mutex mu_;
  std::vector<http::URL> servers_;
  std::vector<int> weights_;
};

// Refuses every change.
class RefusingBalancer final : public Balancer {
 public:
  core::Status RemoveServer(const http::URL&) override { return core::Failf("refused removal"); }
  std::vector<http::URL> Servers() const override { return {U("http://10.0.0.3:80")}; }
  core::Status UpsertServer(const http::URL&, ServerOptions) override { return core::Failf("refused upsert"); }
};

// Empty durations stand for settings left out, which buildHealthCheckOptions turns into 30s and
// 5s.
dynamic::HealthCheck Record(std::string path, std::string interval = "", std::string timeout = "") {
  dynamic::HealthCheck hc;
  hc.Path = std::move(path);
  hc.Interval = std::move(interval);
  hc.Timeout = std::move(timeout);
  return hc;
}

// Each row leads to one branch of the duration handling. "10" has no unit and fails to parse,
// whereas "0s" parses and is then refused as not positive. In the last row 5s is not below 5s, so
// the interval becomes 5s + 1s = 6s.
TEST(BuildHealthCheckOptions, DurationsAndTheirErrors) {
  struct Case {
    std::string name;
    dynamic::HealthCheck record;
    std::chrono::nanoseconds interval, timeout;
    std::string log;  // a line that must be logged, empty: none at warning or error level
  } cases[] = {
      {"defaults", Record("/health"), 30s, 5s, ""},
      {"set", Record("/health", "2s", "500ms"), 2s, 500ms, ""},
      {"bare number interval", Record("/health", "10"), 30s, 5s, "Illegal health check interval for 'svc@file': "},
      {"zero interval", Record("/health", "0s"), 30s, 5s,
       "Health check interval smaller than zero for service 'svc@file'"},
      {"negative timeout", Record("/health", "", "-1s"), 30s, 5s,
       "Health check timeout smaller than zero for backend 'svc@file', backend"},
      {"bad timeout", Record("/health", "", "soon"), 30s, 5s, "Illegal health check timeout for backend 'svc@file': "},
      {"timeout not below interval", Record("/health", "5s", "5s"), 6s, 5s,
       "Health check timeout for backend 'svc@file' should be lower than the health check "
       "interval. Interval set "
       "to timeout + 1 second (6s)."},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the lines of one case out of the counts of the next.
    LogCapture logs;
    auto o = buildHealthCheckOptions({}, std::make_shared<TestBalancer>(), "svc@file", c.record);
    ASSERT_TRUE(o.has_value()) << c.name;
    EXPECT_EQ(o->Interval, c.interval) << c.name;
    EXPECT_EQ(o->Timeout, c.timeout) << c.name;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.Matching("level=error").empty() && logs.Matching("level=warn").empty())
          << c.name << ": " << logs.All();
    } else {
      // Exactly one line is wanted, so a message logged twice fails as well as a missing one.
      EXPECT_EQ(logs.Matching(c.log).size(), 1u) << c.name << ": " << logs.All();
    }
  }
}

// The first half covers the two ways of having no check, a missing record and an empty path. The
// second half checks that the fields of a full record reach the options, with the durations left
// at their defaults.
TEST(BuildHealthCheckOptions, NoRecordOrNoPathMeansNoCheck) {
  auto lb = std::make_shared<TestBalancer>();
  EXPECT_FALSE(buildHealthCheckOptions({}, lb, "svc", std::nullopt).has_value());
  EXPECT_FALSE(buildHealthCheckOptions({}, lb, "svc", Record("")).has_value());
  auto record = Record("/ping");
  record.Scheme = "https";
  record.Port = 8443;
  record.Hostname = "probe.test";
  record.Headers["X-Probe"] = "1";
  auto o = buildHealthCheckOptions({}, lb, "svc", record);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->FollowRedirects);  // unset counts as true
  EXPECT_EQ(o->LB, lb);
  // Pins the whole text, including the default durations. The record's "https" scheme does not
  // show up because String() leaves it out.
  EXPECT_EQ(o->String(),
            "[Hostname: probe.test Headers: map[X-Probe:1] Path: /ping Port: 8443 Interval: 30s "
            "Timeout: 5s "
            "FollowRedirects: true]");
  record.FollowRedirects = false;
  EXPECT_FALSE(buildHealthCheckOptions({}, lb, "svc", record)->FollowRedirects);
}

// The rows cover path resolution first, then the overrides. "health?deep=1" keeps the "/app/" of
// its server and its own query; "../health" from "/app/x" climbs to the root. For "[::1]:80" the
// port is replaced and the brackets have to survive; "backend.test" has no port, so 81 is added.
TEST(NewRequest, ProbeURLHostAndHeaders) {
  struct Case {
    std::string server;
    std::string path, scheme;
    int port;
    std::string want;
  } cases[] = {
      {"http://10.0.0.1:80/app/", "/health", "", 0, "http://10.0.0.1:80/health"},
      {"http://10.0.0.1:80/app/", "health?deep=1", "", 0, "http://10.0.0.1:80/app/health?deep=1"},
      {"http://10.0.0.1:80/app/x", "../health", "", 0, "http://10.0.0.1:80/health"},
      {"http://10.0.0.1:80", "health", "", 0, "http://10.0.0.1:80/health"},
      {"http://10.0.0.1:80", "/health", "https", 8443, "https://10.0.0.1:8443/health"},
      {"http://[::1]:80", "/health", "", 8080, "http://[::1]:8080/health"},
      {"http://backend.test", "/health", "", 81, "http://backend.test:81/health"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Path = c.path;
    o.Scheme = c.scheme;
    o.Port = c.port;
    o.Hostname = "probe.test";
    // The name is given in lower case and read back below as "X-Probe", which shows that header
    // lookup does not depend on the case used in the options.
    o.Headers = {{"x-probe", "1"}, {"User-Agent", "checker"}};
    BackendConfig backend(o, "svc");
    auto req = backend.newRequest(U(c.server), {});
    ASSERT_TRUE(req.has_value()) << c.server << " " << c.path;
    EXPECT_EQ(req->url.String(), c.want) << c.server << " " << c.path;
    EXPECT_EQ(req->method, "GET");
    // The Host is the configured name while the URL checked above still points at the server's own
    // address.
    EXPECT_EQ(req->host, "probe.test");
    EXPECT_EQ(req->header.Get("X-Probe"), "1");
    EXPECT_EQ(req->header.Get("User-Agent"), "checker");
    // The probe is a plain GET and carries no body.
    EXPECT_EQ(req->body, nullptr);
  }
}

TEST(Balancers, ConcatenatesAndStopsAtTheFirstFailure) {
  auto a = std::make_shared<TestBalancer>(std::vector<std::string>{"http://10.0.0.1:80", "http://10.0.0.2:80"});
  auto b = std::make_shared<TestBalancer>(std::vector<std::string>{"http://10.0.0.1:80"});
  Balancers all{a, b};
  std::vector<std::string> names;
  for (const auto& u : all.Servers()) names.push_back(u.String());
  // The duplicate is kept: the lists are joined one after the other without merging.
  EXPECT_EQ(names, (std::vector<std::string>{"http://10.0.0.1:80", "http://10.0.0.2:80", "http://10.0.0.1:80"}));
  EXPECT_TRUE(all.RemoveServer(U("http://10.0.0.1:80")).has_value());
  EXPECT_TRUE(b->Servers().empty());
  // a removes 10.0.0.2, b has no such server: its error is the result.
  auto st = all.RemoveServer(U("http://10.0.0.2:80"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "server not found");
  // The first member keeps its change although the call as a whole reports an error; nothing is
  // rolled back.
  EXPECT_TRUE(a->Servers().empty());

  auto refusing = std::make_shared<RefusingBalancer>();
  auto c = std::make_shared<TestBalancer>();
  // The refusing member comes first, so the upsert must end there and leave the second member's
  // list empty.
  Balancers stops{refusing, c};
  EXPECT_EQ(stops.UpsertServer(U("http://10.0.0.9:80"), {}).error().What(), "refused upsert");
  EXPECT_TRUE(c->Servers().empty());  // not reached
}

// Follows one server through an accepted upsert, an accepted removal and a refused removal,
// reading the runtime record after each step.
TEST(LbStatusUpdater, RecordsOnlyAcceptedChanges) {
  auto info = std::make_shared<config::runtime::ServiceInfo>();
  auto lb = NewLBStatusUpdater(std::make_shared<TestBalancer>(), info);
  EXPECT_TRUE(lb->UpsertServer(U("http://10.0.0.1:80"), {}).has_value());
  EXPECT_EQ(info->GetAllStatus(), (std::map<std::string, std::string>{{"http://10.0.0.1:80", "UP"}}));
  EXPECT_TRUE(lb->RemoveServer(U("http://10.0.0.1:80")).has_value());
  // The entry stays after the removal and only its value changes, so the record still names a
  // server that the balancer no longer lists.
  EXPECT_EQ(info->GetAllStatus(), (std::map<std::string, std::string>{{"http://10.0.0.1:80", "DOWN"}}));
  // Refused: nothing recorded.
  EXPECT_FALSE(lb->RemoveServer(U("http://10.0.0.2:80")).has_value());
  // Looks for the key itself, because a wrongly written "DOWN" entry would also be a failure.
  EXPECT_EQ(info->GetAllStatus().count("http://10.0.0.2:80"), 0u);
  // Without a runtime record it only passes through.
  auto bare = NewLBStatusUpdater(std::make_shared<TestBalancer>(), nullptr);
  EXPECT_TRUE(bare->UpsertServer(U("http://10.0.0.1:80"), {}).has_value());
  EXPECT_EQ(bare->Servers().size(), 1u);
  middlewares::testutil::Recorder w;
  auto r = middlewares::testutil::NewServerRequest("GET", "/");
  // The wrapper is a handler too; the body "lb" can only come from the balancer inside it.
  middlewares::testutil::RunSync(bare->ServeHTTP(w, r));
  EXPECT_EQ(w.body, "lb");
}

// Answers by path: /status/N with N, /redirect with a 302 to /status/503, /slow after 5 s.
http::HandlerPtr ProbeTarget() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    std::string path = r.url.path;
    if (path.starts_with("/status/")) {
      // "/status/" is 8 characters long, so "/status/503" leaves "503" to convert.
      w.WriteHeader(std::stoi(path.substr(8)));
    } else if (path == "/redirect") {
      // The Location is relative on purpose: a probe that follows it has to resolve it against the
      // URL it has just requested.
      w.Header().Set("Location", "/status/503");
      w.WriteHeader(http::kStatusFound);
    } else if (path == "/slow") {
      // Much longer than the 300 ms probe timeout in the test below, so the probe gives up first.
      co_await core::AsyncSleep(r.Ctx(), 5s);
    } else if (path == "/host") {
      // Answers 200 only when both the Host and the header arrive as configured; otherwise the 400
      // makes the probe fail.
      w.WriteHeader(r.host == "probe.test" && r.header.Get("X-Probe") == "1" ? 200 : 400);
    }
    co_return;
  });
}

// Runs real probes against a local server. "/redirect" appears twice to show both settings:
// unfollowed, its 302 lies within 200 to 399 and passes; followed, the 503 behind it decides.
TEST(CheckHealth, StatusRangesRedirectsAndTimeout) {
  http::testing::TestServer target(ProbeTarget());
  struct Case {
    std::string path;
    bool follow;
    std::string wantError;  // empty: healthy
  } cases[] = {
      {"/status/200", true, ""},
      {"/status/399", true, ""},
      {"/status/404", true, "received error status code: 404"},
      {"/status/503", true, "received error status code: 503"},
      {"/status/400", true, "received error status code: 400"},
      {"/redirect", false, ""},  // the 302 itself is judged
      {"/redirect", true, "received error status code: 503"},
      {"/slow", true, "HTTP request failed: "},
  };
  middlewares::testutil::Loop loop;
  // One client serves all the probes, so connections can be reused between the rows.
  auto transport = std::make_shared<http::Client>();
  for (const auto& c : cases) {
    Options o;
    o.Path = c.path;
    o.FollowRedirects = c.follow;
    // Short, since the "/slow" row has to wait it out in full.
    o.Timeout = 300ms;
    o.Transport = transport;
    BackendConfig backend(o, "svc");
    auto st = loop.Run(backend.checkHealth(U(target.URL())));
    if (c.wantError.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a healthy result.
      EXPECT_TRUE(st.has_value()) << c.path << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value()) << c.path;
      // Only the start is compared: for a timeout the rest of the message comes from the
      // transport.
      EXPECT_TRUE(st.error().What().starts_with(c.wantError)) << c.path << ": " << st.error().What();
    }
  }
  Options o;
  o.Path = "/host";
  o.Hostname = "probe.test";
  o.Headers = {{"X-Probe", "1"}};
  o.Timeout = 5s;
  o.Transport = transport;
  // The temporary BackendConfig lives until the end of the full expression, and so outlasts the
  // probe that Run drives to its end.
  EXPECT_TRUE(loop.Run(BackendConfig(o, "svc").checkHealth(U(target.URL()))).has_value());
  transport.reset();  // before the loop its connections are pooled on
}

// nginx answering /health from a file that the test creates and removes.
class ToggledNginx {
 public:
  // With try_files, "/health" answers 200 while the file "healthy" exists in the server's
  // directory and 503 once it is gone. The file is looked up per request, so a change needs no
  // reload.
  ToggledNginx()
      : nginx_(R"(
    location = /health { root $DIR; try_files /healthy =503; }
    location / { return 200 "ok"; }
)") {}
  bool Running() const { return nginx_.Running(); }
  std::string URL() const { return nginx_.URL(); }
  std::string ErrorLog() const { return nginx_.ErrorLog(); }
  void SetHealthy(bool healthy) {
    auto file = nginx_.Dir() + "/healthy";
    if (healthy) {
      // The temporary stream is closed at the end of this statement, so the file is complete when
      // the call returns.
      std::ofstream(file) << "ok";
    } else {
      // Removing a file that is not there is no error, so the call can be repeated.
      std::filesystem::remove(file);
    }
  }

 private:
  http::testing::Nginx nginx_;
};

// A text in double quotes as the text log format writes it inside a message.
std::string Q(const std::string& s) { return "\\\"" + s + "\\\""; }

// Gives an empty text for a server without an entry, so a polling test simply keeps waiting until
// a status shows up.
std::string StatusOf(const config::runtime::ServiceInfo& info, const std::string& url) {
  auto all = info.GetAllStatus();
  auto it = all.find(url);
  return it == all.end() ? "" : it->second;
}

// Goes through four stages: both servers up, one failing and taken out, the same one back again,
// and finally the checks switched off. The second server stays healthy and shows that only the
// failing one is touched.
TEST(HealthCheck, FailingServerLeavesItsBalancersAndComesBack) {
  ASSERT_TRUE(http::testing::Nginx::Available());
  HealthCheck checker;  // outlives the transport below
  ToggledNginx flaky, steady;
  ASSERT_TRUE(flaky.Running()) << flaky.ErrorLog();
  ASSERT_TRUE(steady.Running()) << steady.ErrorLog();
  flaky.SetHealthy(true);
  steady.SetHealthy(true);

  // One service used by two routers: two balancers, each recording on the service's info.
  auto info = std::make_shared<config::runtime::ServiceInfo>();
  auto rr1 = std::make_shared<TestBalancer>();
  auto rr2 = std::make_shared<TestBalancer>();
  auto lb1 = NewLBStatusUpdater(rr1, info);
  auto lb2 = NewLBStatusUpdater(rr2, info);
  // The servers are added through the recording wrappers, so the record says "UP" for both before
  // any check has run.
  for (const auto& lb : {lb1, lb2}) {
    ASSERT_TRUE(lb->UpsertServer(U(flaky.URL()), {}).has_value());
    ASSERT_TRUE(lb->UpsertServer(U(steady.URL()), {}).has_value());
  }
  auto balancers = std::make_shared<Balancers>(Balancers{lb1, lb2});
  // Starts before the checker gets its configuration, so that the debug line of the first round,
  // looked for further down, is captured.
  LogCapture logs;
  // The timeout stays below the interval; otherwise the interval would be raised to the timeout
  // plus one second, here 1.4s, and the rounds would come more slowly.
  auto record = Record("/health", "500ms", "400ms");
  auto options = buildHealthCheckOptions({}, balancers, "svc@file", record);
  ASSERT_TRUE(options.has_value());
  options->Transport = std::make_shared<http::Client>();
  checker.SetBackendsConfiguration({}, {{"svc@file", NewBackendConfig(*options, "svc@file")}});
  EXPECT_EQ(checker.Backends().size(), 1u);

  flaky.SetHealthy(false);
  // 20 seconds is only a ceiling, as rounds come about every 500 ms.
  ASSERT_TRUE(Eventually([&] { return StatusOf(*info, flaky.URL()) == "DOWN"; }, 20s)) << logs.All();
  // "DOWN" is recorded as soon as the first balancer drops the server, and the second follows a
  // moment later. The lists therefore need a wait of their own.
  EXPECT_TRUE(Eventually([&] { return rr1->Names().size() == 1 && rr2->Names().size() == 1; }, 20s));
  EXPECT_EQ(rr1->Names(), std::vector<std::string>{steady.URL()});
  EXPECT_EQ(rr2->Names(), std::vector<std::string>{steady.URL()});
  EXPECT_EQ(StatusOf(*info, steady.URL()), "UP");
  // This line is logged before RemoveServer is called, so it is sure to be there once the lists
  // have shrunk.
  EXPECT_FALSE(logs.Matching("Health check failed, removing from server list. Backend: " + Q("svc@file") +
                             " URL: " + Q(flaky.URL()) + " Weight: 1 Reason: received error status code: 503")
                   .empty())
      << logs.All();
  // The server is listed once per balancer, so a round probes it twice: the second probe finds
  // it gone already. When it failed between the two probes, only the second removes it and
  // nothing is left to find gone.
  const std::string removal =
      "Health check failed, removing from server list. Backend: " + Q("svc@file") + " URL: " + Q(flaky.URL());
  auto removals = [&] { return logs.Matching(removal).size(); };
  auto notFound = [&] { return logs.Matching("level=error msg=\"server not found\"").size(); };
  // Waits for the usual outcome of two probes and one "server not found". If that has not come
  // after 20 seconds, only the other order of events is accepted: one removal and no error.
  if (!Eventually([&] { return removals() == 2 && notFound() == 1; }, 20s)) {
    EXPECT_EQ(removals(), 1u) << logs.All();
    EXPECT_EQ(notFound(), 0u) << logs.All();
  }

  flaky.SetHealthy(true);
  ASSERT_TRUE(Eventually([&] { return StatusOf(*info, flaky.URL()) == "UP"; }, 20s)) << logs.All();
  // As with the removal, the record turns "UP" after the first balancer, so both lists are waited
  // for.
  EXPECT_TRUE(Eventually([&] { return rr1->Names().size() == 2 && rr2->Names().size() == 2; }, 20s));
  EXPECT_FALSE(logs.Matching("Health check up: Returning to server list. Backend: " + Q("svc@file") +
                             " URL: " + Q(flaky.URL()) + " Weight: 1")
                   .empty())
      << logs.All();
  EXPECT_FALSE(logs.Matching("Initial health check for backend: " + Q("svc@file")).empty()) << logs.All();

  // A new configuration without checks stops them: the server stays out once it fails.
  checker.SetBackendsConfiguration({}, {});
  // The old task may still be in a round after the call above. Its stop message shows that no
  // further round can take the server out, and only then is the server made to fail.
  EXPECT_TRUE(Eventually([&] { return !logs.Matching("Stopping current health check").empty(); }, 20s));
  flaky.SetHealthy(false);
  // Three intervals of the old configuration, enough for a task that was still running to notice
  // the failure.
  std::this_thread::sleep_for(1500ms);
  // The server now answers 503 but is no longer probed, so it keeps its status and its place in
  // the list.
  EXPECT_EQ(StatusOf(*info, flaky.URL()), "UP");
  EXPECT_EQ(rr1->Names().size(), 2u);
}

TEST(HealthCheck, ServerDownAtTheStartIsRemovedByTheFirstRound) {
  ASSERT_TRUE(http::testing::Nginx::Available());
  HealthCheck checker;
  // Never made healthy, so "/health" answers 503 from the start.
  ToggledNginx down;
  ASSERT_TRUE(down.Running()) << down.ErrorLog();
  auto info = std::make_shared<config::runtime::ServiceInfo>();
  auto rr = std::make_shared<TestBalancer>();
  auto lb = NewLBStatusUpdater(rr, info);
  // The record says "UP" after this, so the "DOWN" awaited below has to come from the checker.
  ASSERT_TRUE(lb->UpsertServer(U(down.URL()), {}).has_value());
  // An interval far longer than the test: only the round at the start can take it out.
  auto options = buildHealthCheckOptions({}, lb, "svc", Record("/health", "1h", "2s"));
  ASSERT_TRUE(options.has_value());
  options->Transport = std::make_shared<http::Client>();
  checker.SetBackendsConfiguration({}, {{"svc", NewBackendConfig(*options, "svc")}});
  EXPECT_TRUE(Eventually([&] { return StatusOf(*info, down.URL()) == "DOWN"; }, 20s));
  // Needs no wait: there is a single balancer, and "DOWN" is recorded only after it has accepted
  // the removal.
  EXPECT_TRUE(rr->Servers().empty());
}

}  // namespace
}  // namespace engine::healthcheck
