/*
 * Tests forward authentication on two levels. The header and URL helpers run on tables of cases
 * without any network. The whole middleware runs against a small HTTP server on loopback, where a
 * test first sets the answer, then sends one request through Serve, and finally looks at three
 * places: what the client received, what the backend was given, and what the authentication server
 * saw.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/http/support_testing.h"

namespace engine::middlewares::auth {
namespace {

using namespace testutil;

TEST(ForwardAuthHeaders, WriteHeader) {
  struct Case {
    const char* name;
    bool trust;
    bool tls;
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::pair<std::string, std::string>> want;  // value "" means absent
  };
  const std::vector<Case> cases = {
      {"untrusted",
       false,
       false,
       {{"X-Forwarded-For", "1.1.1.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "evil"},
        {"X-Forwarded-Port", "1"},
        {"X-Forwarded-Uri", "/evil"},
        {"X-Forwarded-Method", "PUT"}},
       {{"X-Forwarded-For", "192.0.2.1"},
        {"X-Forwarded-Proto", "http"},
        {"X-Forwarded-Host", "example.com"},
        {"X-Forwarded-Port", "1"},
        {"X-Forwarded-Uri", "/p?q=1"},
        {"X-Forwarded-Method", "GET"}}},
      {"trusted",
       true,
       false,
       {{"X-Forwarded-For", "1.1.1.1"},
        {"X-Forwarded-For", "2.2.2.2"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "front"},
        {"X-Forwarded-Port", "8443"},
        {"X-Forwarded-Uri", "/orig"},
        {"X-Forwarded-Method", "PUT"}},
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 192.0.2.1"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "front"},
        {"X-Forwarded-Port", "8443"},
        {"X-Forwarded-Uri", "/orig"},
        {"X-Forwarded-Method", "PUT"}}},
      {"tls", false, true, {}, {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Port", ""}}},
      {"hop-by-hop dropped, credentials kept",
       false,
       false,
       {{"Connection", "close"},
        {"Upgrade", "websocket"},
        {"Te", "trailers"},
        {"Proxy-Authorization", "x"},
        {"Authorization", "Basic abc"},
        {"Cookie", "a=b"}},
       {{"Connection", ""},
        {"Upgrade", ""},
        {"Te", ""},
        {"Proxy-Authorization", ""},
        {"Authorization", "Basic abc"},
        {"Cookie", "a=b"}}},
  };
  for (const auto& c : cases) {
    auto in = NewServerRequest("GET", "/p?q=1");
    // An engaged TLS state, even an empty one, is what makes the request count as https.
    if (c.tls) in.tls = http::TLSConnectionState{};
    for (const auto& [k, v] : c.in) in.header.Add(k, v);
    http::Request out;
    writeHeader(in, out, c.trust);
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(out.header.Has(k)) << c.name << " " << k;
      } else {
        // Compares the full list of values, so a copied header left beside the computed one would
        // fail the case.
        EXPECT_EQ(out.header.Values(k), std::vector<std::string_view>{v}) << c.name << " " << k;
      }
    }
  }
  // A remote address that does not split leaves the copied header as it was.
  auto in = NewServerRequest("GET", "/");
  in.remote_addr = "pipe";
  in.header.Add("X-Forwarded-For", "1.1.1.1");
  http::Request out;
  writeHeader(in, out, false);
  EXPECT_EQ(out.header.Get("X-Forwarded-For"), "1.1.1.1");
}

// The base has both a directory and a query, so the cases show which parts survive: "c" replaces
// the last segment b, "../c" climbs out of /a, and no case inherits x=1. The last one takes just
// the scheme from the base.
TEST(ForwardAuthHeaders, ResolveReference) {
  auto base = *http::ParseURL("http://auth.example:9000/a/b?x=1");
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"/login?next=1", "http://auth.example:9000/login?next=1"},
      {"c", "http://auth.example:9000/a/c"},
      {"../c", "http://auth.example:9000/c"},
      {"https://other/x", "https://other/x"},
      {"//other/y", "http://other/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveReference(base, *http::ParseURL(c.ref)).String(), c.want) << c.ref;
}

// A small authentication server on loopback: answers with what the test sets and keeps the
// last request it saw.
class AuthServer {
 public:
  // The member defaults let a test name just the fields it cares about with designated
  // initializers.
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
  };
  AuthServer()
      : server_(http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
          // The answer is copied under the lock and sent after it is released, so the mutex is not
          // held across a suspension of the coroutine.
          Answer a;
          {
            std::lock_guard lock(mu_);
            // A clone, because the request belongs to the server and is read by the test after the
            // handler has finished.
            seen_ = r.Clone();
            ++calls_;
            a = answer_;
          }
          for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
          w.WriteHeader(a.status);
          if (!a.body.empty()) co_await w.Write(a.body);
        })) {}
  void Set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Returns a copy made under the lock, so a test can inspect it while the server goes on running.
  http::Header SeenHeader() {
    std::lock_guard lock(mu_);
    return seen_.header;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string URL(std::string path) const { return server_.URL() + path; }

 private:
  std::mutex mu_;
  Answer answer_;
  http::Request seen_;
  int calls_ = 0;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
  // and the data the handler uses exist before the server starts and outlive it.
  http::testing::TestServer server_;
};

// What one request left behind: the answer written to the client and the handler that stood behind
// the middleware. Both are held by pointer, so their addresses stay the same when the outcome is
// returned.
struct Outcome {
  std::unique_ptr<Recorder> w = std::make_unique<Recorder>();
  std::shared_ptr<RecordingHandler> backend = std::make_shared<RecordingHandler>();
};

// Builds a fresh middleware and backend, sends one GET of /app?q=1 through them and waits for the
// end. The prepare function can change the request just before it is served.
Outcome Serve(const dynamic::ForwardAuth& config, std::function<void(http::Request&)> prepare = {}) {
  static Loop loop;  // outlives every handler built here
  Outcome o;
  auto h = NewForward({}, o.backend, config, "fwd@file");
  EXPECT_TRUE(h);
  // EXPECT_TRUE records the failure but does not stop, so this return avoids using a handler that
  // was not built.
  if (!h) return o;
  auto r = NewServerRequest("GET", "/app?q=1");
  if (prepare) prepare(r);
  loop.Run((*h)->ServeHTTP(*o.w, r));
  return o;
}

TEST(ForwardAuth, AnswersOfTheAuthServer) {
  AuthServer auth;
  // The lower-case name checks that configured names are matched in their canonical form,
  // X-Auth-User.
  dynamic::ForwardAuth config{.Address = auth.URL("/auth"), .AuthResponseHeaders = {"x-auth-user", "X-Other"}};

  // A redirect is relayed and not followed. Its relative Location must come back with the
  // authentication server's address in front, and the query must be kept.
  auth.Set({.status = 302, .headers = {{"Location", "/login?x=1"}, {"X-Extra", "1"}}, .body = "go"});
  auto redirected = Serve(config);
  EXPECT_EQ(redirected.w->code, 302);
  EXPECT_EQ(redirected.w->sent_header.Get("Location"), auth.URL("/login?x=1"));
  EXPECT_EQ(redirected.w->sent_header.Get("X-Extra"), "1");
  EXPECT_EQ(redirected.w->body, "go");
  EXPECT_EQ(redirected.backend->calls, 0);

  auth.Set({.status = 401, .headers = {{"Set-Cookie", "s=1"}}, .body = "denied"});
  auto denied = Serve(config);
  EXPECT_EQ(denied.w->code, 401);
  EXPECT_EQ(denied.w->sent_header.Get("Set-Cookie"), "s=1");
  EXPECT_EQ(denied.w->body, "denied");
  EXPECT_EQ(denied.backend->calls, 0);

  // The accepted case covers both directions: X-Auth-User has two values that must reach the
  // backend in order, while Set-Cookie is not on the configured list and must not reach the
  // client.
  auth.Set({.status = 200, .headers = {{"X-Auth-User", "a"}, {"X-Auth-User", "b"}, {"Set-Cookie", "dropped=1"}}});
  auto ok = Serve(config, [](http::Request& r) {
    r.header.Set("X-Other", "forged");
    r.header.Set("Authorization", "Bearer t");
    r.header.Set("Cookie", "c=1");
    r.header.Set("Connection", "Upgrade");
    r.header.Set("Upgrade", "websocket");
  });
  ASSERT_EQ(ok.backend->calls, 1);
  EXPECT_EQ(ok.w->body, "next");
  EXPECT_EQ(ok.backend->last.header.Values("X-Auth-User"), (std::vector<std::string_view>{"a", "b"}));
  // The authentication server sent no X-Other, so the forged value from the client has to be gone
  // instead of being passed on.
  EXPECT_FALSE(ok.backend->last.header.Has("X-Other"));
  EXPECT_FALSE(ok.w->sent_header.Has("Set-Cookie"));
  http::Header seen = auth.SeenHeader();
  EXPECT_EQ(seen.Get("Authorization"), "Bearer t");
  EXPECT_EQ(seen.Get("Cookie"), "c=1");
  EXPECT_FALSE(seen.Has("Upgrade"));
  EXPECT_EQ(seen.Get("X-Forwarded-For"), "192.0.2.1");
  EXPECT_EQ(seen.Get("X-Forwarded-Uri"), "/app?q=1");
  EXPECT_EQ(seen.Get("X-Forwarded-Host"), "example.com");

  // Another status of the 2xx range, without a body, also lets the request through.
  auth.Set({.status = 204});
  EXPECT_EQ(Serve(config).backend->calls, 1);

  auth.Set({.status = 200});
  // The same kind of request with trust switched on: the client's own chain is kept and the peer
  // is added at its end.
  auto trusted = Serve({.Address = auth.URL("/auth"), .TrustForwardHeader = true},
                       [](http::Request& r) { r.header.Set("X-Forwarded-For", "10.0.0.1"); });
  EXPECT_EQ(auth.SeenHeader().Get("X-Forwarded-For"), "10.0.0.1, 192.0.2.1");
  EXPECT_EQ(trusted.backend->calls, 1);
}

// Goes through the ways the middleware can fail: an address that does not parse, a refused
// connection, a bad redirect target and bad TLS settings. The first three give a 500 per request;
// the last one already stops the creation.
TEST(ForwardAuth, Failures) {
  LogCapture logs;
  auto bad_address = Serve({.Address = "http://a b/auth"});
  EXPECT_EQ(bad_address.w->code, 500);
  EXPECT_EQ(bad_address.w->body, "");
  EXPECT_EQ(bad_address.backend->calls, 0);
  // The text has no colon after "Cause", which tells a request that could not be built from a call
  // that failed; the next case expects the colon.
  EXPECT_EQ(logs.Matching("Error calling http://a b/auth. Cause parse").size(), 1u) << logs.All();

  // Nothing listens on port 9 of the loopback.
  auto refused = Serve({.Address = "http://127.0.0.1:9/auth"});
  EXPECT_EQ(refused.w->code, 500);
  EXPECT_EQ(logs.Matching("Error calling http://127.0.0.1:9/auth. Cause: ").size(), 1u) << logs.All();

  AuthServer auth;
  // The Location has a space in its host and a broken percent escape, so parsing it fails and the
  // redirect cannot be relayed.
  auth.Set({.status = 302, .headers = {{"Location", "http://a b/%zz"}}});
  auto bad_location = Serve({.Address = auth.URL("/auth")});
  EXPECT_EQ(bad_location.w->code, 500);
  EXPECT_EQ(bad_location.w->body, "");
  EXPECT_EQ(logs.Matching("Error reading response location header").size(), 1u) << logs.All();

  // A null next handler will do here, because creation fails on the certificate before the handler
  // is built.
  auto tls = NewForward({}, nullptr, {.Address = "https://x", .TLS = dynamic::ClientTLS{.CA = "not a pem"}}, "f");
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().What(), "failed to parse CA");
}

}  // namespace
}  // namespace engine::middlewares::auth
