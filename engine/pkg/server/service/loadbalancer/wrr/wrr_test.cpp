/*
 * Checks the weighted balancer's pick order, its 500 answer when no child is left, and its sticky
 * cookie. Pick order is read straight from nextServer; the other tests run ServeHTTP to its end
 * into a Recorder, where the body of a served request is the child's name and so tells who
 * answered. Balancers are not shared between tests or weight cases, so deadlines start from zero
 * and the picks are repeatable.
 */
#include "engine/pkg/server/service/loadbalancer/wrr/wrr.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::server::service::loadbalancer::wrr {
namespace {

namespace http = platform::http;
using engine::middlewares::testutil::NewServerRequest;
using engine::middlewares::testutil::Recorder;
using engine::middlewares::testutil::RunSync;

// Answers with its own name, so a test sees which child served.
http::HandlerPtr Named(std::string name) {
  // The coroutine reads name from the lambda object, so the handler has to outlive the write; here
  // the balancer holds it.
  return http::HandlerFunc(
      [name](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write(name); });
}

// Secure and HTTPOnly are both on, so the expected Set-Cookie text shows that the two flags are
// carried over.
std::optional<config::dynamic::Sticky> StickyCookie(std::string name, std::string sameSite = "") {
  return config::dynamic::Sticky{.Cookie = config::dynamic::Cookie{
                                     .Name = std::move(name), .Secure = true, .HTTPOnly = true, .SameSite = sameSite}};
}

TEST(WRRTest, PickSequencesFollowTheWeights) {
  struct Case {
    std::vector<std::optional<int64_t>> weights;  // children A, B, C...
    std::string want;
  };
  // ACBCBA comes from ties: with all three deadlines at 1, popping A moves C, the last entry, to
  // the root. With weights 3 and 1, repeated adding of 1/3 lands just under 2, so A gets a fourth
  // pick in a row before B at 2.
  const Case cases[] = {
      {{2, 1}, "ABAABAABA"}, {{3, 1}, "AABAAAABAABA"},
      {{1, 1, 1}, "ACBCBA"}, {{std::nullopt, 1}, "ABAB"},  // unset weight counts 1
      {{0, 1}, "BBB"},                                     // weight 0 leaves A out
      {{-3, 2}, "BB"},
  };
  for (const auto& c : cases) {
    Balancer lb(std::nullopt);
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      lb.AddService(std::string(1, char('A' + i)), Named(std::string(1, char('A' + i))), c.weights[i]);
    }
    std::string got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      auto pick = lb.nextServer();
      ASSERT_TRUE(pick) << pick.error().What();
      got += (*pick)->name;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(WRRTest, NoChildAnswers500) {
  Balancer lb(std::nullopt);
  // Weight 0 is dropped, so the pool stays empty although a child was offered.
  lb.AddService("A", Named("A"), 0);
  EXPECT_EQ(lb.nextServer().error().What(), "no servers in the pool");
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(lb.ServeHTTP(w, r));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Internal Server Errorno servers in the pool\n");
}

TEST(WRRTest, StickyCookiePinsTheClient) {
  Balancer lb(StickyCookie("pin", "strict"));
  lb.AddService("A", Named("A"), 1);
  lb.AddService("B", Named("B"), 1);
  lb.AddService("Z", Named("Z"), 0);

  struct Case {
    const char* desc;
    std::string cookie;  // empty: none sent
    std::string wantBodyIn;
    bool wantSetCookie;
  };
  const Case cases[] = {
      {"cookie naming B goes to B without a new cookie", "pin=B", "B", false},
      {"cookie naming A goes to A", "pin=A", "A", false},
      {"again B: the pins do not consume the turn", "pin=B", "B", false},
      {"cookie naming no child is balanced", "pin=nobody", "AB", true},
      {"child left out for weight 0 is not a target", "pin=Z", "AB", true},
      {"other cookie is ignored", "other=A", "AB", true},
      {"no cookie is balanced", "", "AB", true},
  };
  for (const auto& c : cases) {
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    RunSync(lb.ServeHTTP(w, r));
    // Searching wantBodyIn lets "AB" accept either child. An empty body would be found too, which
    // is why the size is checked next.
    EXPECT_NE(std::string(c.wantBodyIn).find(w.body), std::string::npos) << c.desc << ": " << w.body;
    EXPECT_EQ(w.body.size(), 1u) << c.desc;
    auto set = w.sent_header.Get("Set-Cookie");
    if (c.wantSetCookie) {
      // Value, path and flags only: weighted services never send SameSite.
      EXPECT_EQ(set, "pin=" + w.body + "; Path=/; HttpOnly; Secure") << c.desc;
    } else {
      EXPECT_TRUE(set.empty()) << c.desc << ": " << set;
    }
  }
}

TEST(WRRTest, StickyClientStaysOnItsChild) {
  Balancer lb(StickyCookie("pin"));
  lb.AddService("A", Named("A"), 1);
  // B starts at 1/3 and A at 1, so B serves first. Without the cookie the third pick would already
  // be A, well within the ten repeats.
  lb.AddService("B", Named("B"), 3);
  Recorder first;
  auto r = NewServerRequest("GET", "/");
  RunSync(lb.ServeHTTP(first, r));
  std::string cookie(first.sent_header.Get("Set-Cookie"));
  // Keeps just the name and value, such as pin=B, which is what a client sends back; the
  // attributes after the first semicolon are dropped.
  cookie = cookie.substr(0, cookie.find(';'));
  for (int i = 0; i < 10; ++i) {
    Recorder w;
    auto again = NewServerRequest("GET", "/");
    again.header.Set("Cookie", cookie);
    RunSync(lb.ServeHTTP(w, again));
    EXPECT_EQ(w.body, first.body);
  }
}

}  // namespace
}  // namespace engine::server::service::loadbalancer::wrr
