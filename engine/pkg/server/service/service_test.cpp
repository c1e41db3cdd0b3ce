// The service manager over real upstream servers on loopback, with curl as the client.
#include "engine/pkg/server/service/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "engine/pkg/config/runtime/runtime.h"
#include "engine/pkg/healthcheck/healthcheck.h"
#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "engine/pkg/server/cookie/cookie.h"
#include "engine/pkg/server/provider/provider.h"
#include "engine/pkg/server/service/internal.h"
#include "engine/pkg/server/service/roundtripper.h"
#include "platform/http/nginx_testing.h"
#include "platform/http/support_testing.h"

namespace engine::server::service {
namespace {

namespace http = platform::http;
namespace dynamic = config::dynamic;
using http::testing::Eventually;
using http::testing::TestServer;

// The parsed output of one curl run. When curl prints nothing, for instance because the connection
// was refused, the code stays 0 and both strings are empty, so a test's comparison fails instead
// of the helper.
struct CurlAnswer {
  int code = 0;
  std::string head;
  std::string body;
  // A case-sensitive substring search over the whole head, status line included. Adding "\r" to
  // the searched text pins the end of a line: "; Path=/\r" is not found when another attribute
  // follows the path.
  bool HasHeader(std::string_view line) const { return head.find(line) != std::string::npos; }
  // The value of the first Set-Cookie header up to its first ";".
  std::string CookiePair() const {
    auto at = head.find("Set-Cookie: ");
    if (at == std::string::npos) return {};
    // Skips the 12 characters of "Set-Cookie: ". From "Set-Cookie: pin=x; Path=/" the result is
    // "pin=x". A cookie without attributes ends at its "\r", or at the end of the head if it is
    // the last header, since the head is stored without its closing blank line and substr clamps
    // the count.
    at += 12;
    return head.substr(at, head.find_first_of(";\r", at) - at);
  }
};

// Runs curl through a shell and blocks until it exits, at most about 30 seconds. The arguments
// reach the shell as they are, so callers put single quotes around anything holding spaces, "&" or
// "?". With -i the response head precedes the body in the output.
CurlAnswer Curl(const std::string& args) {
  FILE* p = ::popen(("curl -s -i --max-time 30 " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  CurlAnswer a;
  // Only the first blank line separates head and body, so a body may hold blank lines of its own.
  // Without one, split is npos and the whole output becomes the head.
  auto split = out.find("\r\n\r\n");
  a.head = out.substr(0, split);
  a.body = split == std::string::npos ? "" : out.substr(split + 4);
  // Skips the version and reads the number after it: "HTTP/1.1 418" gives 418. Output that does
  // not begin with "HTTP/" leaves the code at 0.
  std::sscanf(out.c_str(), "HTTP/%*s %d", &a.code);
  return a;
}

// An upstream answering its own name; counts requests and keeps the bodies it received, and
// the Host and request target of each ("host target").
class Upstream {
 public:
  explicit Upstream(std::string name)
      : name_(std::move(name)),
        server_(http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          auto body = co_await http::ReadAll(*r.body);
          {
            // Guards the two lists against requests served at the same time. The body is read
            // before the lock is taken, so the coroutine never suspends while it holds the mutex.
            std::lock_guard lock(mu_);
            // A failed read still adds an entry, which keeps the bodies in step with the requests
            // and makes the failure visible in a comparison.
            bodies_.push_back(body ? *body : "<error>");
            seen_.push_back(std::string(r.EffectiveHost()) + " " + r.request_uri);
          }
          // Raised after both lists are filled: a test that has seen Count() reach 5 can read five
          // bodies at once.
          ++count_;
          co_await w.Write(name_);
        })) {}
  std::string URL() const { return server_.URL(); }
  // The URL's host and port.
  std::string Host() const { return URL().substr(std::string("http://").size()); }
  int Count() const { return count_; }
  // Returns a copy made under the lock, so a test can sort or walk it while further requests
  // arrive.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
  std::vector<std::string> seen_;
  std::atomic<int> count_{0};
  // Declared last because its handler uses the members above through `this`: they exist before the
  // server starts and are destroyed after it. For the same reason an Upstream must stay at one
  // address.
  TestServer server_;
};

// The URLs are taken in order and duplicates are kept, which lets a test show how the manager
// treats them. Other settings keep their defaults until a test changes the returned record.
dynamic::Service LoadBalancer(std::vector<std::string> urls) {
  dynamic::ServersLoadBalancer lb;
  for (auto& u : urls) lb.Servers.Items().push_back(dynamic::Server{.URL = u});
  return dynamic::Service{.LoadBalancer = lb};
}

// Child names are stored as given. One without "@" is looked up under the provider of the build's
// context, so "A" means "A@file" for a router of the file provider.
dynamic::Service Weighted(std::vector<std::pair<std::string, std::optional<int64_t>>> children,
                          std::optional<dynamic::Sticky> sticky = std::nullopt) {
  dynamic::WeightedRoundRobin wrr;
  for (auto& [name, weight] : children)
    wrr.Services.Items().push_back(dynamic::WRRService{.Name = name, .Weight = weight});
  wrr.Sticky = std::move(sticky);
  return dynamic::Service{.Weighted = wrr};
}

// Leaving out maxBodySize keeps the record's field unset, which is not the same as passing a limit
// of 0.
dynamic::Service Mirroring(std::string main, std::vector<std::pair<std::string, int64_t>> mirrors,
                           std::optional<int64_t> maxBodySize = std::nullopt) {
  dynamic::Mirroring m{.Service = std::move(main), .MaxBodySize = maxBodySize};
  for (auto& [name, percent] : mirrors)
    m.Mirrors.Items().push_back(dynamic::MirrorService{.Name = name, .Percent = percent});
  return dynamic::Service{.Mirroring = m};
}

// Serves a built handler on a loopback port until the fixture lets go of it.
class Slot final : public http::Handler {
 public:
  explicit Slot(http::HandlerPtr h) : h_(std::move(h)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    http::HandlerPtr h;
    {
      // Takes a reference of its own under the lock and serves outside it. A request in progress
      // therefore keeps the handler alive when Clear() drops the slot's reference, and slow
      // requests do not block each other. After Clear() the slot returns without writing anything.
      std::lock_guard lock(mu_);
      h = h_;
    }
    if (h) co_await h->ServeHTTP(w, r);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    h_.reset();
  }

 private:
  std::mutex mu_;
  http::HandlerPtr h_;
};

// One applied configuration: the runtime records, the handlers built from them and the front
// servers that serve them. The shared HTTP client releases its per-loop pools on their loops,
// so it must go before the fronts' loops do: the fixture owns the fronts and drops every
// handler first.
class Fixture {
 public:
  // Builds the runtime records from the given services, then the handlers that read them. By
  // default the factory supplies the service manager, internal services included; plainManager
  // makes a bare Manager instead, for a test that needs balancers(). Both variants share the
  // factory's round tripper and run without a metrics registry.
  explicit Fixture(std::map<std::string, dynamic::Service> services, config::static_::Configuration staticConfig = {},
                   bool plainManager = false)
      : factory_(NewManagerFactory(WithTransport(std::move(staticConfig)), pool_, nullptr)) {
    dynamic::Configuration conf;
    conf.HTTP.emplace();
    for (auto& [name, service] : services) conf.HTTP->Services[name] = service;
    runtime_ = std::make_shared<config::runtime::Configuration>(config::runtime::NewConfig(conf));
    if (plainManager) {
      auto m = NewManager(runtime_->Services, pool_, nullptr, factory_.DefaultRoundTripper());
      // Taken before ownership moves to handlers_. The pointer stays valid until handlers_ is
      // reset, and it is null when the fixture was built without plainManager.
      manager_ = m.get();
      handlers_ = std::move(m);
    } else {
      handlers_ = factory_.Build(runtime_);
    }
  }
  // Clears the slots first, so the fronts stop holding handlers, then drops the manager with its
  // balancers and forwarders, and only then stops the pool that mirror copies run on. Handlers a
  // test keeps in locals must be declared after the fixture, so that they are gone before this
  // runs.
  ~Fixture() {
    for (auto& slot : slots_) slot->Clear();
    handlers_.reset();
    pool_.Stop();
  }

  platform::core::Result<http::HandlerPtr> Build(const std::string& name, std::string provider = "file",
                                                 ResponseModifier modifier = ResponseModifier()) {
    // The router's name carries the provider: with "router@file" in the context, "lb" is built as
    // "lb@file", while a name that has its own "@" is used unchanged.
    auto ctx = provider::AddInContext(platform::core::Context(), "router@" + provider);
    return handlers_->BuildHTTP(ctx, name, std::move(modifier));
  }
  // Serves `h` on a loopback port.
  TestServer* Serve(http::HandlerPtr h) {
    // The slot stands between front and handler, so the destructor can release the handler while
    // the front is still running. The returned pointer stays good as more fronts are added,
    // because the vector moves only the unique_ptrs.
    slots_.push_back(std::make_shared<Slot>(std::move(h)));
    fronts_.push_back(std::make_unique<TestServer>(slots_.back()));
    return fronts_.back().get();
  }
  // Serves the named service on a loopback port.
  TestServer* Serve(const std::string& name, ResponseModifier modifier = ResponseModifier()) {
    // A failed build is reported as a non-fatal failure and gives null, so callers assert on the
    // result before they use it.
    auto h = Build(name, "file", std::move(modifier));
    EXPECT_TRUE(h) << h.error().What();
    if (!h) return nullptr;
    return Serve(*h);
  }
  // Needs the qualified name, such as "lb@file"; at() throws for a name that is not in the
  // configuration.
  config::runtime::ServiceInfo& Info(const std::string& name) { return *runtime_->Services.at(name); }
  Manager& PlainManager() { return *manager_; }
  serviceManager& Handlers() { return *handlers_; }

 private:
  // Gives the factory a default servers transport unless the test configured one. It is static
  // because it runs in the initializer list, before the fixture's members are complete.
  static config::static_::Configuration WithTransport(config::static_::Configuration c) {
    if (!c.ServersTransport) c.ServersTransport.emplace();
    return c;
  }

  // The order of these members matters, since they are destroyed in reverse. The fronts come first
  // so that their loops outlive the factory and its HTTP client, and the pool precedes the factory
  // and the handlers that refer to it.
  std::vector<std::unique_ptr<TestServer>> fronts_;
  std::vector<std::shared_ptr<Slot>> slots_;
  safe::Pool pool_{platform::core::Context()};
  ManagerFactory factory_;
  std::shared_ptr<config::runtime::Configuration> runtime_;
  std::unique_ptr<serviceManager> handlers_;
  Manager* manager_ = nullptr;
};

TEST(ServiceManagerTest, LoadBalancerRotatesOverDistinctServers) {
  Upstream a("a"), b("b");
  // The first server is listed twice but counts once: the expected turn is "ababab", where three
  // separate entries would give "abaaba".
  Fixture f({{"lb@file", LoadBalancer({a.URL(), b.URL(), a.URL()})}});
  auto front = f.Serve("lb@file");
  ASSERT_TRUE(front);
  std::string got;
  for (int i = 0; i < 6; ++i) got += Curl(front->URL() + "/x").body;
  EXPECT_EQ(got, "ababab");
  // The record shows the completed PassHostHeader and every server up.
  EXPECT_EQ(f.Info("lb@file").LoadBalancer->PassHostHeader, std::optional<bool>(true));
  auto status = f.Info("lb@file").GetAllStatus();
  EXPECT_EQ(status, (std::map<std::string, std::string>{{a.URL(), "UP"}, {b.URL(), "UP"}}));
}

// Routers that use one service share what lies behind its balancers, but each keeps its own
// rotation, and a router's response modifier applies to its own answers only.
TEST(ServiceManagerTest, EveryUseOfAServiceKeepsItsRotationAndModifier) {
  Upstream a("a"), b("b");
  Fixture f({{"lb@file", LoadBalancer({a.URL(), b.URL()})}});
  ResponseModifier modifier = [](http::Response& res, const http::Request&) -> platform::core::Status {
    res.header.Set("X-Modified", "yes");
    return {};
  };
  std::vector<TestServer*> fronts = {f.Serve("lb@file"), f.Serve("lb@file"), f.Serve("lb@file", modifier)};
  for (auto* front : fronts) ASSERT_TRUE(front);
  std::vector<std::string> got(fronts.size());
  // Requests alternate between the fronts so that a shared rotation would show. With one turn for
  // all three, the first round would answer a, b, a and the second b, a, b, and the middle front
  // would collect "ba" instead of "ab".
  for (int i = 0; i < 2; ++i) {
    for (std::size_t n = 0; n < fronts.size(); ++n) {
      auto answer = Curl(fronts[n]->URL() + "/x");
      got[n] += answer.body;
      EXPECT_EQ(answer.HasHeader("X-Modified: yes"), n == 2) << n << ": " << answer.head;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "ab", "ab"}));
}

TEST(ServiceManagerTest, BalancesAndSticksOverNginx) {
  ASSERT_TRUE(http::testing::Nginx::Available());
  http::testing::Nginx one(R"(location / { return 200 "one"; })");
  http::testing::Nginx two(R"(location / { return 200 "two"; })");
  ASSERT_TRUE(one.Running() && two.Running()) << one.ErrorLog() << two.ErrorLog();
  auto sticky = LoadBalancer({one.URL(), two.URL()});
  sticky.LoadBalancer->Sticky = dynamic::Sticky{.Cookie = dynamic::Cookie{.Name = "pin"}};
  Fixture f({{"lb@file", LoadBalancer({one.URL(), two.URL()})}, {"sticky@file", sticky}});
  auto front = f.Serve("lb@file");
  ASSERT_TRUE(front);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Curl(front->URL() + "/").body);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "one", "two"}));

  auto stickyFront = f.Serve("sticky@file");
  ASSERT_TRUE(stickyFront);
  // The cookie's value is the server's URL. Three answers of "two" in a row show the pin at work,
  // since plain rotation would alternate.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl("-b 'pin=" + two.URL() + "' " + stickyFront->URL() + "/").body, "two");
}

TEST(ServiceManagerTest, LoadBalancerFillsTheAccessLogServiceFields) {
  Upstream a("a");
  Fixture f({{"lb@file", LoadBalancer({a.URL()})}});
  auto built = f.Build("lb@file");
  ASSERT_TRUE(built);
  // Stands in for the access-log handler: gives each request a record and keeps the last one.
  auto record = std::make_shared<middlewares::accesslog::LogData>();
  auto front = f.Serve(
      http::HandlerFunc([service = *built, record](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        r.SetContext(middlewares::accesslog::WithLogData(r.Ctx(), record));
        co_await service->ServeHTTP(w, r);
      }));
  EXPECT_EQ(Curl(front->URL() + "/path").body, "a");
  // Core holds values of several types, so strings and URLs are turned into text here. A missing
  // field and one of another type get different markers, which tells them apart in a failure
  // message.
  auto text = [&](std::string_view key) -> std::string {
    auto it = record->Core.find(key);
    if (it == record->Core.end()) return "<absent>";
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    if (auto* u = std::get_if<http::URL>(&it->second)) return u->String();
    return "<other>";
  };
  EXPECT_EQ(text(middlewares::accesslog::ServiceName), "lb@file");
  EXPECT_EQ(text(middlewares::accesslog::ServiceURL), a.URL());
  EXPECT_EQ(text(middlewares::accesslog::ServiceAddr), a.URL().substr(std::string("http://").size()));
}

TEST(ServiceManagerTest, StickyLoadBalancerKeepsTheClientOnItsServer) {
  Upstream a("a"), b("b");
  auto service = LoadBalancer({a.URL(), b.URL()});
  service.LoadBalancer->Sticky = dynamic::Sticky{.Cookie = dynamic::Cookie{.HTTPOnly = true, .SameSite = "lax"}};
  Fixture f({{"lb@file", service}});
  auto front = f.Serve("lb@file");
  ASSERT_TRUE(front);

  auto first = Curl(front->URL() + "/");
  // The record names no cookie, so the expected name is derived from the qualified service name,
  // as the manager does it.
  std::string name = cookie::GenerateName("lb@file");
  EXPECT_TRUE(first.HasHeader("Set-Cookie: " + name + "=http://127.0.0.1:")) << first.head;
  EXPECT_TRUE(first.HasHeader("; Path=/; HttpOnly; SameSite=Lax")) << first.head;
  // The generated name is not written back to the record.
  EXPECT_EQ(f.Info("lb@file").LoadBalancer->Sticky->Cookie->Name, "");
  // The odd number of pinned requests matters for the last check. If each of the five took a turn,
  // the request after them would be the seventh and land on the first server again; reaching the
  // other one shows that they took none.
  for (int i = 0; i < 5; ++i) {
    auto again = Curl("-b '" + first.CookiePair() + "' " + front->URL() + "/");
    EXPECT_EQ(again.body, first.body);
    EXPECT_FALSE(again.HasHeader("Set-Cookie")) << again.head;
  }
  // Without the cookie the turn goes on.
  EXPECT_NE(Curl(front->URL() + "/").body, first.body);
}

TEST(ServiceManagerTest, WeightedServiceSpreadsByWeightAndSticks) {
  Upstream a("a"), b("b");
  // The space cannot stay in a cookie name, so this exercises the sanitizing. SameSite is set to
  // show that a weighted service's cookie leaves it out.
  auto sticky = dynamic::Sticky{.Cookie = dynamic::Cookie{.Name = "my cookie", .SameSite = "strict"}};
  Fixture f({{"A@file", LoadBalancer({a.URL()})},
             {"B@docker", LoadBalancer({b.URL()})},
             {"w@file", Weighted({{"A", 3}, {"B@docker", 1}})},
             {"sticky@file", Weighted({{"A", 1}, {"B@docker", 1}}, sticky)}});
  auto front = f.Serve("w@file");
  ASSERT_TRUE(front);
  std::string got;
  for (int i = 0; i < 8; ++i) got += Curl(front->URL() + "/").body;
  // Weights 3 and 1 share 8 requests as 8 * 3/4 = 6 and 8 * 1/4 = 2. Counting the letters leaves
  // the order within a round open.
  EXPECT_EQ(std::count(got.begin(), got.end(), 'a'), 6) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), 'b'), 2) << got;

  auto stickyFront = f.Serve("sticky@file");
  ASSERT_TRUE(stickyFront);
  // The sanitized name is written back; the cookie carries the child's name and no SameSite.
  EXPECT_EQ(f.Info("sticky@file").Weighted->Sticky->Cookie->Name, "my_cookie");
  auto first = Curl(stickyFront->URL() + "/");
  // The cookie carries the child's name as the weighted service's configuration writes it: "A" and
  // not "A@file", but "B@docker" in full.
  std::string child = first.body == "a" ? "A" : "B@docker";
  EXPECT_TRUE(first.HasHeader("Set-Cookie: my_cookie=" + child + "; Path=/\r")) << first.head;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Curl("-b 'my_cookie=" + child + "' " + stickyFront->URL() + "/").body, first.body);
  }
}

TEST(ServiceManagerTest, MirroringCopiesTheGivenShare) {
  Upstream mainServer("main"), shadow("shadow"), limited("limited");
  Fixture f({{"main@file", LoadBalancer({mainServer.URL()})},
             {"shadow@file", LoadBalancer({shadow.URL()})},
             {"limited@file", LoadBalancer({limited.URL()})},
             {"m@file", Mirroring("main", {{"shadow", 50}})},
             {"small@file", Mirroring("main", {{"limited", 100}}, 10)}});
  auto front = f.Serve("m@file");
  ASSERT_TRUE(front);
  for (int i = 0; i < 10; ++i) {
    auto a = Curl("--data-binary 'body-" + std::to_string(i) + "' " + front->URL() + "/");
    EXPECT_EQ(a.body, "main");
  }
  // Copies are sent apart from the client's answer, so the count has to be waited for. At 50
  // percent, 10 requests give 5 copies.
  EXPECT_TRUE(Eventually([&] { return shadow.Count() == 5; })) << shadow.Count();
  EXPECT_EQ(mainServer.Count(), 10);
  // Requests 1, 3, 5... are the mirrored ones, with their bodies.
  auto bodies = shadow.Bodies();
  // Copies can arrive in any order, so they are sorted before the comparison.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"body-0", "body-2", "body-4", "body-6", "body-8"}));

  auto small = f.Serve("small@file");
  ASSERT_TRUE(small);
  EXPECT_EQ(Curl("--data-binary '0123456789' " + small->URL() + "/").body, "main");   // 10 bytes: mirrored
  EXPECT_EQ(Curl("--data-binary '0123456789A' " + small->URL() + "/").body, "main");  // 11: not mirrored
  EXPECT_EQ(Curl(small->URL() + "/").body, "main");                                   // no body: mirrored
  // Two of the three requests fit the limit of 10 bytes, which is inclusive. The main service
  // answers all three whether or not a copy is made.
  EXPECT_TRUE(Eventually([&] { return limited.Count() == 2; })) << limited.Count();
  EXPECT_EQ(limited.Bodies(), (std::vector<std::string>{"0123456789", ""}));
  EXPECT_EQ(mainServer.Bodies().back(), "");
}

// Whichever balancer picks the server, it gets the client's request target as sent and the
// Host by PassHostHeader; the server URL's own path is not sent. The balancers' other results
// stay: the sticky cookie names the server's URL, the mirror gets the client's request.
TEST(ServiceManagerTest, ServersSeeTheClientsTargetAndHost) {
  Upstream a("a"), b("b"), shadow("shadow");
  auto withPath = LoadBalancer({a.URL(), b.URL() + "/base/path"});
  auto serverHost = LoadBalancer({a.URL()});
  serverHost.LoadBalancer->PassHostHeader = false;
  auto sticky = LoadBalancer({a.URL(), b.URL()});
  sticky.LoadBalancer->Sticky = dynamic::Sticky{.Cookie = dynamic::Cookie{.Name = "pin"}};
  Fixture f({{"lb@file", withPath},
             {"serverhost@file", serverHost},
             {"sticky@file", sticky},
             {"shadow@file", LoadBalancer({shadow.URL()})},
             {"w@file", Weighted({{"lb", 1}})},
             {"m@file", Mirroring("serverhost", {{"shadow", 100}})}});
  // Short and long (beyond a string's own room) paths, escapes kept as sent, an empty query.
  const std::string targets[] = {"/", "/a%2Fb/long-enough-to-leave-the-room?x=1&y=%20", "/p?", "/%7Eu/c"};
  struct Case {
    const char* service;
    const Upstream* pinned;                // sent in the cookie "pin", else null
    std::vector<const Upstream*> servers;  // the servers in turn
    bool clientHost;                       // the client's Host, else the server's
    bool setsCookie;                       // "pin=<server URL>; Path=/"
  };
  const Case cases[] = {
      {"lb", nullptr, {&a, &b}, true, false},      {"w", nullptr, {&a, &b}, true, false},
      {"serverhost", nullptr, {&a}, false, false}, {"m", nullptr, {&a}, false, false},
      {"sticky", nullptr, {&a, &b}, true, true},   {"sticky", &b, {&b}, true, false},
  };
  for (const auto& c : cases) {
    // A new build for each case starts a new rotation at the first server, although "w" uses the
    // same "lb" as the first case. The four targets then go to a, b, a, b, which is what the index
    // modulo the server count expects.
    auto front = f.Serve(std::string(c.service) + "@file");
    ASSERT_TRUE(front) << c.service;
    // The upstreams live through all cases, so copies are counted from here on.
    const std::size_t shadowBefore = shadow.Seen().size();
    for (std::size_t i = 0; i < std::size(targets); ++i) {
      const Upstream& server = *c.servers[i % c.servers.size()];
      std::string cookie = c.pinned ? "-b 'pin=" + c.pinned->URL() + "' " : "";
      auto answer = Curl(cookie + "-H 'Host: front.test' '" + front->URL() + targets[i] + "'");
      const std::string label = std::string(c.service) + " " + targets[i];
      EXPECT_EQ(answer.body, &server == &a ? "a" : "b") << label;
      // Stops the test before back() would be called on an empty list.
      ASSERT_FALSE(server.Seen().empty()) << label;
      EXPECT_EQ(server.Seen().back(), (c.clientHost ? "front.test" : server.Host()) + " " + targets[i]) << label;
      if (c.setsCookie) {
        EXPECT_TRUE(answer.HasHeader("Set-Cookie: pin=" + server.URL() + "; Path=/\r")) << label << answer.head;
      } else {
        EXPECT_FALSE(answer.HasHeader("Set-Cookie")) << label << answer.head;
      }
    }
    if (std::string_view(c.service) != "m") continue;
    // The copies keep the client's Host: the mirror's service passes it.
    EXPECT_TRUE(Eventually([&] { return shadow.Seen().size() == shadowBefore + std::size(targets); }));
    auto all = shadow.Seen();
    std::vector<std::string> copies(all.begin() + static_cast<std::ptrdiff_t>(shadowBefore), all.end());
    std::vector<std::string> want;
    for (const auto& t : targets) want.push_back("front.test " + t);
    std::sort(copies.begin(), copies.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copies, want);
  }
}

TEST(ServiceManagerTest, BuildErrors) {
  // No request is sent in this test, so nothing has to listen at this address; building a balancer
  // does not connect to its servers.
  dynamic::Service both = LoadBalancer({"http://127.0.0.1:1"});
  both.Weighted = dynamic::WeightedRoundRobin{};
  Fixture f({{"both@file", both},
             {"none@file", dynamic::Service{}},
             {"badurl@file", LoadBalancer({":bad"})},
             {"orphan@file", Weighted({{"missing", 0}})},
             {"internalchild@file", Weighted({{"api@internal", 1}})},
             {"badpercent@file", Mirroring("lb", {{"lb", 101}})},
             {"lb@file", LoadBalancer({"http://127.0.0.1:1"})}});
  struct Case {
    std::string service;
    std::string want;
    std::string recordedOn;  // the info that carries the error, if any
  };
  // A child's error is recorded on the service that names it, even at weight 0 as in "orphan".
  // Internal names resolve only when a router asks for them directly: "api@internal" is "not
  // enabled" there, but as a weighted child it "does not exist".
  const Case cases[] = {
      {"nothere", "the service \"nothere@file\" does not exist", ""},
      {"both",
       "cannot create service: multi-types service not supported, consider declaring two different pieces "
       "of service instead",
       "both@file"},
      {"none", "the service \"none@file\" does not have any type defined", "none@file"},
      {"badurl", "error configuring load balancer for service badurl@file: error parsing server URL :bad: parse ",
       "badurl@file"},
      {"orphan", "the service \"missing@file\" does not exist", "orphan@file"},
      {"internalchild", "the service \"api@internal\" does not exist", "internalchild@file"},
      {"badpercent", "percent must be between 0 and 100", "badpercent@file"},
      {"api@internal", "api is not enabled", ""},
      {"dashboard@internal", "dashboard is not enabled", ""},
      {"rest@internal", "rest is not enabled", ""},
      {"prometheus@internal", "prometheus is not enabled", ""},
      {"ping@internal", "ping is not enabled", ""},
      {"other@internal", "unknown internal service other@internal", ""},
  };
  for (const auto& c : cases) {
    auto h = f.Build(c.service);
    ASSERT_FALSE(h) << c.service;
    // Compares only the beginning, because the bad URL's message ends in the URL parser's own
    // text.
    EXPECT_TRUE(h.error().What().starts_with(c.want)) << c.service << ": " << h.error().What();
    if (!c.recordedOn.empty()) {
      EXPECT_EQ(f.Info(c.recordedOn).Status, "disabled") << c.service;
      ASSERT_EQ(f.Info(c.recordedOn).Err.size(), 1u) << c.service;
      EXPECT_EQ(f.Info(c.recordedOn).Err[0], h.error().What()) << c.service;
    }
  }
}

// Services that reach themselves again, through weighted children or a mirror's main service
// or mirrors, are refused: each service on the cycle carries the cycle's error whichever one the
// build entered through, and a service that only leads into the cycle fails with it.
TEST(ServiceManagerTest, ServicesOnACycleAreAllLeftOut) {
  Fixture f({{"lb@file", LoadBalancer({"http://127.0.0.1:1"})},
             {"self@file", Weighted({{"self", 1}})},
             {"a@file", Weighted({{"lb", 1}, {"b", 1}})},
             {"b@file", Mirroring("c", {})},
             {"c@file", Weighted({{"a", 1}})},
             {"mirrorself@file", Mirroring("lb", {{"mirrorself", 10}})},
             {"outer@file", Weighted({{"c", 1}})},
             {"twice@file", Weighted({{"lb", 1}, {"shared", 1}})},
             {"shared@file", Mirroring("lb", {{"lb", 50}})}});
  // The message starts at the same service wherever the build came in. Entering at "b" walks b, c,
  // a and back to b, yet the text still begins with "a@file", so every service on the cycle
  // reports one identical error.
  const std::string abc = R"(services refer to each other in a cycle: "a@file" -> "b@file" -> "c@file" -> "a@file")";
  struct Case {
    std::string service;
    std::string want;  // empty: builds
    std::vector<std::string> onCycle;
  };
  const Case cases[] = {
      {"self", R"(services refer to each other in a cycle: "self@file" -> "self@file")", {"self@file"}},
      {"mirrorself",
       R"(services refer to each other in a cycle: "mirrorself@file" -> "mirrorself@file")",
       {"mirrorself@file"}},
      {"b", abc, {"a@file", "b@file", "c@file"}},
      {"a", abc, {"a@file", "b@file", "c@file"}},
      {"outer", abc, {"a@file", "b@file", "c@file", "outer@file"}},
      // Reaching one service twice is no cycle.
      {"twice", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    auto h = f.Build(c.service);
    if (c.want.empty()) {
      EXPECT_TRUE(h) << h.error().What();
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().What(), c.want);
    // "b", "a" and "outer" all run into the same cycle one after another, and each info must still
    // hold exactly one error: meeting the cycle again adds no duplicate.
    for (const auto& name : c.onCycle) {
      EXPECT_EQ(f.Info(name).Status, "disabled") << name;
      EXPECT_EQ(f.Info(name).Err.Items(), std::vector<std::string>{c.want}) << name;
    }
  }
  // "lb" is also a child of "a", but a service that is merely referred to from a cycle gets no
  // error.
  for (const auto& healthy : {"lb@file", "twice@file", "shared@file"})
    EXPECT_TRUE(f.Info(healthy).Err.empty()) << healthy;
}

TEST(ServiceManagerTest, InternalServicesAnswer) {
  config::static_::Configuration staticConfig;
  staticConfig.Ping.emplace();
  Fixture f({}, staticConfig);
  // Ping answers because the static configuration enables it; noop needs no setting.
  auto ping = f.Serve("ping@internal");
  auto noop = f.Serve("noop@internal");
  ASSERT_TRUE(ping && noop);
  for (auto method : {"GET", "POST"}) {
    auto a = Curl(std::string("-X ") + method + " " + ping->URL() + "/any/path");
    EXPECT_EQ(a.code, 200) << method;
    EXPECT_EQ(a.body, "OK") << method;
  }
  auto a = Curl(noop->URL() + "/");
  EXPECT_EQ(a.code, 418);
  EXPECT_EQ(a.body, "");
}

TEST(ServiceManagerTest, InternalServiceAnswersThroughTheResponseModifier) {
  config::static_::Configuration staticConfig;
  staticConfig.Ping.emplace();
  Fixture f({}, staticConfig);
  struct Case {
    bool fail;
    int wantCode;
    std::string wantBody;
  };
  // A failing modifier turns the answer into a 500 with an empty body: the "OK" of the ping
  // service must not have gone out before the modifier ran.
  for (const auto& c : {Case{false, 200, "OK"}, Case{true, 500, ""}}) {
    ResponseModifier modifier = [fail = c.fail](http::Response& res, const http::Request&) -> platform::core::Status {
      if (fail) return platform::core::Failf("modifier failed");
      res.header.Set("X-Modified", "yes");
      return {};
    };
    auto front = f.Serve("ping@internal", modifier);
    ASSERT_TRUE(front);
    auto a = Curl(front->URL() + "/");
    EXPECT_EQ(a.code, c.wantCode);
    EXPECT_EQ(a.body, c.wantBody);
    EXPECT_EQ(a.HasHeader("X-Modified: yes"), !c.fail) << a.head;
  }
}

TEST(ServiceManagerTest, EveryBuildAddsABalancerThatHealthChecksActOn) {
  Upstream good("good");
  // Serves traffic but fails its probe.
  TestServer sick(http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/health") w.WriteHeader(503);
    co_await w.Write("sick");
  }));
  auto service = LoadBalancer({good.URL(), sick.URL()});
  // The short interval lets the failed probe show up while the test waits for it.
  service.LoadBalancer->HealthCheck = dynamic::HealthCheck{.Path = "/health", .Interval = "1s", .Timeout = "500ms"};
  Fixture f({{"lb@file", service}, {"w@file", Weighted({{"lb", 1}})}}, {}, /*plainManager=*/true);
  auto first = f.Build("lb");
  // Building "w" builds its child "lb" again. The map therefore has one key, "lb@file", with two
  // balancers under it, and none for "w", which has no servers of its own.
  auto second = f.Build("w");
  ASSERT_TRUE(first && second);
  auto& manager = f.PlainManager();
  ASSERT_EQ(manager.balancers().size(), 1u);
  EXPECT_EQ(manager.balancers().at("lb@file")->size(), 2u);

  // Called after both builds, since it hands over the balancers that exist at this moment.
  manager.LaunchHealthCheck();
  auto& info = f.Info("lb@file");
  EXPECT_TRUE(Eventually([&] { return info.GetAllStatus()[sick.URL()] == "DOWN"; }));
  auto* f1 = f.Serve(*first);
  auto* f2 = f.Serve(*second);
  // Both balancers must have dropped the sick server; if it were still in rotation, four requests
  // would reach it twice.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Curl(f1->URL() + "/").body, "good");
    EXPECT_EQ(Curl(f2->URL() + "/").body, "good");
  }
  // The health checker belongs to the process and would go on probing after this test, so its
  // configuration is replaced by an empty one.
  healthcheck::GetHealthCheck().SetBackendsConfiguration(platform::core::Context(), {});
  // A round in progress still holds the balancers (and through them the HTTP client); it must
  // end before the fixture's loops do.
  const auto& balancers = manager.balancers().at("lb@file");
  // A count of 1 leaves only the manager's map as owner. The test holds the entry by reference
  // because a copied shared_ptr would keep the count at 2 or more.
  EXPECT_TRUE(Eventually([&] { return balancers.use_count() == 1; })) << balancers.use_count();
}

}  // namespace
}  // namespace engine::server::service
