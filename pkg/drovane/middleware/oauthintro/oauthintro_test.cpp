// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// GCC 12 also sees a false out-of-bounds copy in the inlined string building of this file.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "pkg/drovane/middleware/oauthintro/oauthintro.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/http/body.h"
#include "platform/http/support_testing.h"

namespace ombrix::drovane::middleware::oauthintro {
namespace {

namespace http = platform::http;
namespace tu = engine::middlewares::testutil;

// An introspection endpoint: answers by the token it is sent and remembers the last call.
class introspectionServer {
 public:
  // The getters return copies taken under the lock that serve() writes under, so a test can keep a
  // result while later calls come in.
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return body_;
  }
  http::Header LastHeader() {
    std::lock_guard lock(mu_);
    return header_;
  }
  std::string URL() const { return server_.URL() + "/introspect"; }

 private:
  // The token alone picks the reply. The call is recorded before the reply is chosen, so refused
  // calls are counted as well.
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) {
    auto body = co_await http::ReadAll(*r.body);
    std::string token;
    for (auto& [k, v] : http::ParseQuery(*body)) {
      if (k == "token") token = http::QueryUnescape(v).value_or(v);
    }
    {
      // The block ends the lock before the co_await on the response; a mutex held there would stay
      // locked while the coroutine is suspended.
      std::lock_guard lock(mu_);
      ++calls_;
      body_ = *body;
      header_ = r.header;
    }
    if (token == "broken") {
      w.WriteHeader(401);
      co_return;
    }
    // Tokens not listed below count as inactive, which is what the "Bearer nope" case relies on.
    std::string answer = R"({"active":false})";
    if (token == "good") answer = R"({"active":true,"sub":"alice","scope":"read write","exp":1700000000123})";
    if (token == "text-true") answer = R"({"active":"true"})";
    if (token == "null-sub") answer = R"({"active":true,"sub":null,"scope":"read"})";
    w.Header().Set("Content-Type", "application/json");
    co_await w.Write(answer);
  }

  std::mutex mu_;
  int calls_ = 0;
  std::string body_;
  http::Header header_;
  // Declared last, so it is destroyed first: its handler captures this and uses the mutex and the
  // recorded fields.
  http::testing::TestServer server_{
      http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); })};
};

// Runs one table of requests against a single endpoint, then checks the log and the failure of New
// on a broken claim expression.
TEST(OAuthIntrospection, Requests) {
  introspectionServer idp;
  auth::OAuthIntrospection source;
  source.URL = idp.URL();
  source.AuthorizationHeader = "Basic cHJveHk6c2VjcmV0";
  // The custom Content-Type has the same name as a default of the middleware, to show that the
  // configured value wins.
  source.CustomHeaders = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"X-Tenant", "t1"}};

  engine::config::dynamic::OAuthIntrospection record;
  record.Source = "idp";
  record.TokenQueryKey = "access_token";
  record.ForwardHeaders = {{"X-User", "sub"}, {"X-Exp", "exp"}};
  record.Claims = R"(SplitContains("scope", " ", "read"))";
  auto hinted = record;
  hinted.TokenTypeHint = "access_token";
  // The scope of "good" is "read write", which is not equal to "admin", so this record turns an
  // active token into a 403.
  hinted.Claims = R"(Equals("scope", "admin"))";

  struct Case {
    const char* name;
    const engine::config::dynamic::OAuthIntrospection* record;
    std::string authorization;
    std::string target;
    int want;
    bool calls_endpoint;
  };
  // The last field tells whether the endpoint may be called at all. The cases without a usable
  // bearer token expect no call, and the one with a Basic header shows that the query is then
  // ignored.
  const std::vector<Case> cases = {
      {"bearer token", &record, "Bearer good", "/", 200, true},
      {"spaces around the token", &record, "Bearer    good   ", "/", 200, true},
      {"query token among others", &record, "", "/p?z=1&access_token=good&a=2", 200, true},
      {"basic header ignores the query", &record, "Basic YTpi", "/?access_token=good", 401, false},
      {"lower-case bearer", &record, "bearer good", "/", 401, false},
      {"no token", &record, "", "/", 401, false},
      {"inactive", &record, "Bearer nope", "/", 401, true},
      {"active as text", &record, "Bearer text-true", "/", 401, true},
      {"endpoint refuses", &record, "Bearer broken", "/", 500, true},
      {"claims false", &hinted, "Bearer good", "/", 403, true},
      {"null member as header", &record, "Bearer null-sub", "/", 500, true},
  };
  tu::LogCapture logs;
  for (const auto& c : cases) {
    tu::Loop loop;
    auto next = std::make_shared<tu::RecordingHandler>();
    auto h = New(platform::core::Context(), next, source, *c.record, "intro@file");
    ASSERT_TRUE(h) << h.error().What();
    auto req = tu::NewServerRequest("GET", c.target);
    if (!c.authorization.empty()) req.header.Set("Authorization", c.authorization);
    req.header.Set("X-User", "forged");
    // The endpoint's counter runs on over the whole table, so each case compares the difference.
    int before = idp.Calls();
    tu::Recorder w;
    loop.Run((*h)->ServeHTTP(w, req));
    // A call to the next handler counts as 200; otherwise the status comes from the recorder.
    int code = next->calls ? 200 : w.code;
    EXPECT_EQ(code, c.want) << c.name;
    EXPECT_EQ(idp.Calls() - before, c.calls_endpoint ? 1 : 0) << c.name;
    if (c.calls_endpoint) {
      auto header = idp.LastHeader();
      EXPECT_EQ(header.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8") << c.name;
      EXPECT_EQ(header.Get("Accept"), "application/json") << c.name;
      EXPECT_EQ(header.Get("Authorization"), "Basic cHJveHk6c2VjcmV0") << c.name;
      EXPECT_EQ(header.Get("X-Tenant"), "t1") << c.name;
      // The leading "&" also checks the order: "token" sorts before "token_type_hint", so the hint
      // can only come second.
      bool has_hint = idp.LastBody().find("&token_type_hint=access_token") != std::string::npos;
      EXPECT_EQ(has_hint, c.record == &hinted) << c.name << ": " << idp.LastBody();
      if (c.want == 200) {
        EXPECT_EQ(idp.LastBody(), "token=good") << c.name;  // trimmed, form-encoded
      }
    }
    if (c.want == 500) {
      // The two kinds of 500 differ in their body: a failed introspection writes only the status,
      // while a failed header forwarding, here for the null "sub", also writes the status text.
      std::string want_body = c.authorization == "Bearer null-sub" ? "Internal Server Error\n" : "";
      EXPECT_EQ(w.body, want_body) << c.name;
    }
    (*h).reset();
    if (next->calls) {
      // A single value proves that the "forged" header sent above was replaced and not added to.
      EXPECT_EQ(next->last.header.Values("X-User"), std::vector<std::string_view>{"alice"}) << c.name;
      // The number must arrive with all its digits, without rounding or an exponent.
      EXPECT_EQ(next->last.header.Get("X-Exp"), "1700000000123") << c.name;
      EXPECT_FALSE(next->last.header.Has("Authorization")) << c.name;
      if (c.target != "/") {
        // The request had z=1, the token and a=2; the token is gone and the rest is sorted by
        // name.
        EXPECT_EQ(next->last.url.raw_query, "a=2&z=1") << c.name;
      }
    }
  }
  // The status is quoted once in the error message, and the log escapes those quotes, hence the
  // backslashes.
  EXPECT_FALSE(logs.Matching(R"(unexpected status code \"401 Unauthorized\")").empty()) << logs.All();
  EXPECT_FALSE(logs.Matching("No token found in request").empty());

  engine::config::dynamic::OAuthIntrospection bad;
  bad.Claims = "Nope(";
  // The next handler may be null here because New returns on the parse error before it builds the
  // middleware.
  auto made = New(platform::core::Context(), nullptr, source, bad, "intro@file");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().What().starts_with("unable to make predicate: unable to parse expression"));
}

}  // namespace
}  // namespace ombrix::drovane::middleware::oauthintro
