/*
 * Tests the headers middleware from both sides. Request-side tests build the chain with New
 * through Serve, run one request and look at the recorded answer and at what the next handler
 * received. Response-side tests call the modifier functions on a header map. The security test
 * joins the two: it passes the request seen by the next handler to ModifySecureResponseHeaders,
 * because that request carries the decided headers in its context.
 */
#include "engine/pkg/middlewares/headers/headers.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::headers {
namespace {

using namespace testutil;

// What is left after one request: the recorded answer and the next handler. The handler is shared
// with the chain, so its call count and last request can still be read once the chain is gone.
struct Served {
  std::unique_ptr<Recorder> w = std::make_unique<Recorder>();
  std::shared_ptr<RecordingHandler> next = std::make_shared<RecordingHandler>();
};

Served Serve(const dynamic::Headers& cfg, http::Request r) {
  Served s;
  auto h = New({}, s.next, cfg, "h@file");
  // A failed construction is reported without ending the test. The request is then not served, so
  // the recorder and the call count keep their initial state.
  EXPECT_TRUE(h) << h.error().What();
  if (h) RunSync((*h)->ServeHTTP(*s.w, r));
  return s;
}

// Carries the three things the middleware needs to see a preflight: the OPTIONS method, an Origin
// and a requested method. Without one of them the request would go to the next handler.
http::Request Preflight(std::string origin) {
  auto r = NewServerRequest("OPTIONS", "/");
  r.header.Set("Origin", origin);
  r.header.Set("Access-Control-Request-Method", "GET");
  return r;
}

TEST(Headers, Construction) {
  // A null next handler is enough here, since no request is served.
  auto none = New({}, nullptr, {}, "h");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "headers configuration not valid");
  dynamic::Headers empty_maps;
  // A map that is present but has no entries counts as no custom headers, so construction still
  // fails.
  empty_maps.CustomRequestHeaders = types::Map<std::string>::Empty();
  EXPECT_FALSE(New({}, nullptr, empty_maps, "h"));
  // IsDevelopment alone counts as a security setting, even though it adds no header itself.
  EXPECT_TRUE(New({}, nullptr, {.IsDevelopment = true}, "h"));
}

TEST(Headers, DeprecatedOriginWarnsAndAnswersPreflights) {
  LogCapture logs;
  dynamic::Headers cfg{.AccessControlAllowOrigin = "https://a.example"};
  auto s = Serve(cfg, Preflight("https://a.example"));
  // Exactly one warning is expected although both New and NewHeader handle the deprecated field:
  // the first call clears it, so the second finds nothing to report.
  EXPECT_EQ(
      logs.Matching("accessControlAllowOrigin is deprecated, please use accessControlAllowOriginList instead.").size(),
      1u);
  // The origin from the deprecated field was moved into the list and is matched there.
  EXPECT_EQ(s.w->Header().Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(s.next->calls, 0);
}

TEST(Headers, Preflights) {
  struct Case {
    const char* name;
    dynamic::Headers cfg;
    http::Request req;
    // True when the middleware should answer by itself, so that the next handler is not called.
    bool answered;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  };
  // Has both CORS headers, so the method is the one thing that keeps it from being a preflight.
  auto get_with_cors = NewServerRequest("GET", "/");
  get_with_cors.header.Set("Origin", "https://a.example");
  get_with_cors.header.Set("Access-Control-Request-Method", "GET");
  std::vector<Case> cases;
  // With a wildcard entry the answer is "*" and not the caller's origin. Max-Age is sent even when
  // it was left at 0.
  cases.push_back({"any origin with credentials",
                   {.AccessControlAllowCredentials = true, .AccessControlAllowOriginList = {"*"}},
                   Preflight("https://x.example"),
                   true,
                   {{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Credentials", "true"},
                    {"Access-Control-Max-Age", "0"}}});
  // The preflight is answered in full, with lists joined by commas and no space, and just the
  // allowed origin is left out.
  cases.push_back({"origin not listed",
                   {.AccessControlAllowHeaders = {"X-A", "X-B"},
                    .AccessControlAllowMethods = {"GET", "PUT"},
                    .AccessControlAllowOriginList = {"https://a.example"},
                    .AccessControlMaxAge = 600},
                   Preflight("https://evil.example"),
                   true,
                   {{"Access-Control-Allow-Origin", ""},
                    {"Access-Control-Allow-Headers", "X-A,X-B"},
                    {"Access-Control-Allow-Methods", "GET,PUT"},
                    {"Access-Control-Max-Age", "600"}}});
  // Both entries match this origin; with the order swapped the answer would be "*".
  cases.push_back({"earlier entry wins",
                   {.AccessControlAllowOriginList = {"https://a.example", "*"}},
                   Preflight("https://a.example"),
                   true,
                   {{"Access-Control-Allow-Origin", "https://a.example"}}});
  cases.push_back({"GET is no preflight", {.AccessControlAllowOriginList = {"*"}}, get_with_cors, false, {}});
  for (auto& c : cases) {
    auto s = Serve(c.cfg, c.req);
    EXPECT_EQ(s.next->calls, c.answered ? 0 : 1) << c.name;
    if (c.answered) {
      // The preflight branch sets headers and writes no body.
      EXPECT_TRUE(s.w->body.empty()) << c.name;
    }
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(s.w->Header().Has(k)) << c.name << " " << k;
      } else {
        EXPECT_EQ(s.w->Header().Get(k), v) << c.name << " " << k;
      }
    }
  }
}

TEST(Headers, CustomRequestHeaders) {
  // The names are written in mixed case on purpose: "x-added" is read back as "X-Added", and
  // "host" must still be recognised as the request's host. The empty value asks for removal.
  dynamic::Headers cfg{.CustomRequestHeaders = {{"x-added", "1"}, {"X-Removed", ""}, {"host", "new.example"}}};
  auto r = NewServerRequest("GET", "/");
  r.header.Set("X-Removed", "bye");
  auto s = Serve(cfg, r);
  ASSERT_EQ(s.next->calls, 1);
  EXPECT_EQ(s.next->last.header.Get("X-Added"), "1");
  EXPECT_FALSE(s.next->last.header.Has("X-Removed"));
  EXPECT_EQ(s.next->last.host, "new.example");

  // An empty value for Host takes the removal path: the header entry goes, while the request's own
  // host keeps the value example.com from NewServerRequest.
  dynamic::Headers del_host{.CustomRequestHeaders = {{"HOST", ""}}};
  auto r2 = NewServerRequest("GET", "/");
  r2.header.Set("Host", "in-header");
  auto s2 = Serve(del_host, r2);
  EXPECT_FALSE(s2.next->last.header.Has("Host"));
  EXPECT_EQ(s2.next->last.host, "example.com");
}

TEST(Headers, ResponseSide) {
  struct Case {
    const char* name;
    dynamic::Headers cfg;
    std::string origin;
    // Headers already on the answer before the modifier runs, as a backend would have set them.
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  };
  const std::vector<Case> cases = {
      {"vary appended",
       {.AddVaryHeader = true},
       "",
       {{"Vary", "Accept-Encoding"}},
       {{"Vary", "Accept-Encoding,Origin"}}},
      {"vary kept", {.AddVaryHeader = true}, "", {{"Vary", "Origin"}}, {{"Vary", "Origin"}}},
      {"vary added", {.AddVaryHeader = true}, "", {}, {{"Vary", "Origin"}}},
      {"custom set and removed",
       {.CustomResponseHeaders = {{"x-new", "v"}, {"X-Backend", ""}}},
       "",
       {{"X-Backend", "secret"}},
       {{"X-New", "v"}, {"X-Backend", ""}}},
      {"allowed origin",
       {.AccessControlAllowCredentials = true,
        .AccessControlAllowOriginList = {"*"},
        .AccessControlExposeHeaders = {"X-A", "X-B"}},
       "https://a.example",
       {},
       {{"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "X-A,X-B"}}},
      {"origin not listed",
       {.AccessControlAllowOriginList = {"https://a.example"}},
       "https://b.example",
       {},
       {{"Access-Control-Allow-Origin", ""}}},
  };
  for (const auto& c : cases) {
    http::Header res;
    // The starting headers are put in first, so the cases can show values being extended, kept or
    // removed.
    for (const auto& [k, v] : c.before) res.Add(k, v);
    auto req = NewServerRequest("GET", "/");
    // An empty origin in a case means that no Origin header is sent at all.
    if (!c.origin.empty()) req.header.Set("Origin", c.origin);
    // No next handler is needed, because this call works on the answer's headers alone.
    ASSERT_TRUE(NewHeader(nullptr, c.cfg).PostRequestModifyResponseHeaders(res, &req));
    for (const auto& [k, v] : c.want) {
      if (v.empty()) {
        EXPECT_FALSE(res.Has(k)) << c.name << " " << k;
      } else {
        EXPECT_EQ(res.Get(k), v) << c.name << " " << k;
      }
    }
  }
}

TEST(Headers, Security) {
  // Plain HTTP with SSLRedirect: 301, or 307 when temporary; the backend is not called.
  for (bool temporary : {false, true}) {
    // SSLHost is not set, so the redirect goes to the request's own host, and the query must
    // survive.
    auto s = Serve({.SSLRedirect = true, .SSLTemporaryRedirect = temporary}, NewServerRequest("GET", "/a?b=1"));
    EXPECT_EQ(s.w->code, temporary ? 307 : 301);
    EXPECT_EQ(s.w->sent_header.Get("Location"), "https://example.com/a?b=1");
    EXPECT_EQ(s.next->calls, 0);
  }
  auto bad_host = Serve({.AllowedHosts = {"good.example"}}, NewServerRequest("GET", "/"));
  EXPECT_EQ(bad_host.w->code, 500);
  // The trailing newline comes from http::Error and is not part of the message the middleware
  // passes.
  EXPECT_EQ(bad_host.w->body, "Bad Host\n");
  // The host is not in the list and the request is plain HTTP, so without IsDevelopment it would
  // be refused. Development mode turns off both the host check and the redirect, and the next
  // handler is reached.
  auto dev = Serve({.AllowedHosts = {"good.example"}, .SSLRedirect = true, .IsDevelopment = true},
                   NewServerRequest("GET", "/"));
  EXPECT_EQ(dev.next->calls, 1);

  dynamic::Headers cfg{.STSSeconds = 31536000,
                       .STSIncludeSubdomains = true,
                       .STSPreload = true,
                       .FrameDeny = true,
                       .ContentTypeNosniff = true,
                       .BrowserXSSFilter = true,
                       .ContentSecurityPolicy = "script-src $NONCE",
                       .ReferrerPolicy = "no-referrer"};
  // The same record is served over plain HTTP and over TLS; of the headers checked, just
  // Strict-Transport-Security may differ.
  for (bool tls : {false, true}) {
    auto r = NewServerRequest("GET", "/");
    // An empty state is enough, since the middleware tests whether a TLS state is present and not
    // what it holds.
    if (tls) r.tls = http::TLSConnectionState{};
    auto s = Serve(cfg, r);
    ASSERT_EQ(s.next->calls, 1);
    http::Header res;
    // Uses the request the next handler received. The original r lacks the context value, so with
    // it none of the headers below would be set.
    ModifySecureResponseHeaders(cfg, res, s.next->last);
    EXPECT_EQ(res.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.Get("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(res.Get("Referrer-Policy"), "no-referrer");
    // The nonce is random, so the test checks the prefix and the total length: 19 fixed characters
    // plus 22 for the nonce, 41 in all.
    std::string csp(res.Get("Content-Security-Policy"));
    EXPECT_TRUE(csp.starts_with("script-src 'nonce-") && csp.size() == std::string("script-src 'nonce-'").size() + 22)
        << csp;
    EXPECT_EQ(res.Get("Strict-Transport-Security"), tls ? "max-age=31536000; includeSubDomains; preload" : "");
  }
}

}  // namespace
}  // namespace engine::middlewares::headers
