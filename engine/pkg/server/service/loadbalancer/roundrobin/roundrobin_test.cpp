#include "engine/pkg/server/service/loadbalancer/roundrobin/roundrobin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::server::service::loadbalancer::roundrobin {
namespace {

namespace http = platform::http;
using engine::middlewares::testutil::NewServerRequest;
using engine::middlewares::testutil::Recorder;
using engine::middlewares::testutil::RunSync;

// Answers with the host of the server it was handed (the request's upstream), the request's
// own URL as it came.
http::HandlerPtr EchoHost() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
    EXPECT_EQ(r.url.String(), "/path?q=1");
    std::string_view host = r.upstream != nullptr ? std::string_view(r.upstream->host) : "<none>";
    co_await w.Write(host);
  });
}

http::URL U(std::string_view text) { return *http::ParseURL(text); }

// Serves one request through ServeHTTP or, `dispatched`, as the recovery in front of the
// routers does: following Dispatch within a scope of its own, which gives the URL back.
std::string Serve(RoundRobin& lb, std::string cookie = "", std::string* setCookie = nullptr, bool dispatched = false,
                  int* code = nullptr) {
  Recorder w;
  auto r = NewServerRequest("GET", "/path?q=1");
  if (!cookie.empty()) r.header.Set("Cookie", cookie);
  if (dispatched) {
    RunSync([&]() -> asio::awaitable<void> {
      http::DispatchScope scope(w, r);
      if (http::Handler* serving = http::Resolve(lb, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
    }());
  } else {
    RunSync(lb.ServeHTTP(w, r));
  }
  EXPECT_EQ(r.upstream, nullptr) << "the request's upstream is given back after serving";
  if (setCookie) *setCookie = std::string(w.sent_header.Get("Set-Cookie"));
  if (code) *code = w.code;
  return w.body;
}

TEST(RoundRobinTest, TakesServersInTurn) {
  auto lb = New(EchoHost());
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80")));
  ASSERT_TRUE(lb->UpsertServer(U("http://b:80")));
  ASSERT_TRUE(lb->UpsertServer(U("http://c:80")));
  ASSERT_TRUE(lb->UpsertServer(U("http://b:80")));  // known: still one server
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(Serve(*lb));
  EXPECT_EQ(got, (std::vector<std::string>{"a:80", "b:80", "c:80", "a:80", "b:80", "c:80"}));
  EXPECT_EQ(lb->Servers().size(), 3u);
}

TEST(RoundRobinTest, ChangesRestartTheTurn) {
  auto lb = New(EchoHost());
  for (auto u : {"http://a:80", "http://b:80", "http://c:80"}) ASSERT_TRUE(lb->UpsertServer(U(u)));
  EXPECT_EQ(Serve(*lb), "a:80");
  EXPECT_EQ(Serve(*lb), "b:80");
  ASSERT_TRUE(lb->RemoveServer(U("http://a:80")));
  EXPECT_EQ(Serve(*lb), "b:80");                    // restarted at the first
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80")));  // back at the end
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) got.push_back(Serve(*lb));
  EXPECT_EQ(got, (std::vector<std::string>{"b:80", "c:80", "a:80"}));

  auto missing = lb->RemoveServer(U("http://zz:80"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "server not found");
  // Same scheme, host and path are the same server; another path is another.
  EXPECT_FALSE(lb->RemoveServer(U("http://a:80/other")));
  EXPECT_FALSE(lb->RemoveServer(U("https://a:80")));
}

// A service of one server is picked without the turn; the turn is back, from its first
// server, as soon as there is a second one, and the one server goes and comes back with the
// health checks.
TEST(RoundRobinTest, OneServerAndBack) {
  auto lb = New(EchoHost());
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80"), 3));
  struct Step {
    std::function<platform::core::Status()> change;  // null: no change before the picks
    std::vector<std::string> want;                   // empty strings: answered 500
  };
  const Step steps[] = {
      {nullptr, {"a:80", "a:80"}},
      {[&] { return lb->UpsertServer(U("http://a:80"), 1); }, {"a:80"}},
      {[&] { return lb->RemoveServer(U("http://a:80")); }, {"", ""}},
      {[&] { return lb->UpsertServer(U("http://a:80")); }, {"a:80", "a:80"}},
      {[&] { return lb->UpsertServer(U("http://b:80")); }, {"a:80", "b:80", "a:80"}},
      {[&] { return lb->RemoveServer(U("http://a:80")); }, {"b:80", "b:80"}},
      {[&] { return lb->UpsertServer(U("http://a:80"), 2); }, {"a:80", "b:80", "a:80", "a:80"}},
      {[&] { return lb->RemoveServer(U("http://b:80")); }, {"a:80"}},
      {[&] { return lb->RemoveServer(U("http://a:80")); }, {""}},
      {[&] { return lb->UpsertServer(U("http://c:80")); }, {"c:80", "c:80"}},
  };
  int n = 0;
  for (const auto& step : steps) {
    ++n;
    if (step.change) {
      ASSERT_TRUE(step.change()) << "step " << n;
    }
    for (const auto& want : step.want) {
      int code = 0;
      const std::string got = Serve(*lb, "", nullptr, false, &code);
      EXPECT_EQ(code, want.empty() ? 500 : 200) << "step " << n;
      if (!want.empty()) {
        EXPECT_EQ(got, want) << "step " << n;
      }
    }
  }
}

// Picks on other threads while the one server goes, comes back and is replaced: each pick
// gets a server that was there, or none, and never a URL freed under it.
TEST(RoundRobinTest, OneServerPickedWhileChanged) {
  auto lb = New(EchoHost());
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80")));
  std::atomic<bool> done = false;
  std::vector<std::thread> pickers;
  std::atomic<int> bad = 0;
  for (int t = 0; t < 2; ++t) {
    pickers.emplace_back([&] {
      while (!done.load()) {
        Recorder w;
        auto r = NewServerRequest("GET", "/");
        http::DispatchScope scope(w, r);
        if (lb->Dispatch(w, r, scope) == nullptr || r.upstream == nullptr) continue;
        const std::string host = r.upstream->host;
        if (host != "a:80" && host != "b:80" && !host.empty()) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(lb->RemoveServer(U(i % 2 ? "http://b:80" : "http://a:80")));
    ASSERT_TRUE(lb->UpsertServer(U(i % 2 ? "http://a:80" : "http://b:80")));
  }
  done = true;
  for (auto& t : pickers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Serve(*lb), "a:80");
}

// A request keeps the server it was handed while that server goes and others come: a pick
// hands on the balancer's copy of the URL, which a change does not free or move.
TEST(RoundRobinTest, APickOutlivesItsServersRemoval) {
  for (int servers : {1, 3}) {
    auto lb = New(EchoHost());
    for (int i = 0; i < servers; ++i) ASSERT_TRUE(lb->UpsertServer(U("http://s" + std::to_string(i) + ":80")));
    Recorder w;
    auto r = NewServerRequest("GET", "/path?q=1");
    {
      http::DispatchScope scope(w, r);
      ASSERT_NE(lb->Dispatch(w, r, scope), nullptr);
      ASSERT_NE(r.upstream, nullptr);
      const std::string picked = r.upstream->host;
      for (int i = 0; i < servers; ++i) ASSERT_TRUE(lb->RemoveServer(U("http://s" + std::to_string(i) + ":80")));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(lb->UpsertServer(U("http://n" + std::to_string(i) + ":80")));
      EXPECT_EQ(r.upstream->host, picked) << servers;
      EXPECT_EQ(r.upstream->scheme, "http") << servers;
    }
    EXPECT_EQ(r.upstream, nullptr) << servers;
    EXPECT_EQ(Serve(*lb), "n0:80") << servers;
  }
}

TEST(RoundRobinTest, WeightsInterleave) {
  auto lb = New(EchoHost());
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80"), 2));
  ASSERT_TRUE(lb->UpsertServer(U("http://b:80"), 1));
  std::string got;
  for (int i = 0; i < 6; ++i) got += Serve(*lb).substr(0, 1);
  EXPECT_EQ(got, "aabaab");
  EXPECT_FALSE(lb->UpsertServer(U("http://c:80"), 0));
}

TEST(RoundRobinTest, NoServerAnswers500) {
  auto lb = New(EchoHost());
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(lb->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 500);
}

TEST(RoundRobinTest, StickySession) {
  auto lb =
      New(EchoHost(),
          StickySession{.cookieName = "pin", .secure = true, .httpOnly = false, .sameSite = cookie::SameSite::kLax});
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80")));
  ASSERT_TRUE(lb->UpsertServer(U("http://b:80")));

  struct Case {
    const char* desc;
    std::string cookie;
    std::string want;  // empty: balanced
    bool wantSetCookie;
  };
  const Case cases[] = {
      {"cookie names b", "pin=http://b:80", "b:80", false},
      {"cookie names b again", "pin=http://b:80", "b:80", false},
      {"cookie names a", "pin=http://a:80", "a:80", false},
      {"unknown server", "pin=http://zz:80", "", true},
      {"not a URL", "pin=%zz", "", true},
      {"no cookie", "", "", true},
  };
  for (const auto& c : cases) {
    std::string set;
    std::string got = Serve(*lb, c.cookie, &set);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.desc;
    }
    if (c.wantSetCookie) {
      EXPECT_EQ(set, "pin=http://" + got + "; Path=/; Secure; SameSite=Lax") << c.desc;
    } else {
      EXPECT_TRUE(set.empty()) << c.desc << ": " << set;
    }
  }
}

TEST(RoundRobinTest, DispatchedTakesTheSameTurnAsServed) {
  auto lb = New(EchoHost(), StickySession{.cookieName = "pin"});
  int code = 0;
  Serve(*lb, "", nullptr, /*dispatched=*/true, &code);
  EXPECT_EQ(code, 500) << "no server yet";
  ASSERT_TRUE(lb->UpsertServer(U("http://a:80")));
  ASSERT_TRUE(lb->UpsertServer(U("http://b:80")));
  struct Case {
    bool dispatched;
    std::string cookie;
    std::string want;
    bool wantSetCookie;
  };
  const Case cases[] = {
      {true, "", "a:80", true},
      {false, "", "b:80", true},
      {true, "", "a:80", true},
      {true, "pin=http://a:80", "a:80", false},
      {true, "pin=http://zz:80", "b:80", true},
  };
  for (const auto& c : cases) {
    std::string set;
    EXPECT_EQ(Serve(*lb, c.cookie, &set, c.dispatched), c.want) << c.cookie << (c.dispatched ? " dispatched" : "");
    EXPECT_EQ(!set.empty(), c.wantSetCookie) << c.cookie << ": " << set;
  }
}

}  // namespace
}  // namespace engine::server::service::loadbalancer::roundrobin
