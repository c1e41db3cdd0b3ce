/*
 * Checks the redirect middlewares from construction to answer, and rawURL on its own. Each table
 * row builds a fresh handler in front of a recording next handler, runs one request synchronously,
 * and then looks either at what next received or at the recorded answer. A row with code 0 expects
 * the request to be passed on; any other code expects that next was not called.
 */
#include "engine/pkg/middlewares/redirect/redirect.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::redirect {
namespace {

using namespace testutil;

// An empty TLS state is enough, because rawURL tests only whether one is present.
http::Request Req(std::string method, std::string target, std::string host, bool tls = false) {
  auto r = NewServerRequest(std::move(method), std::move(target), std::move(host));
  if (tls) r.tls = http::TLSConnectionState{};
  return r;
}

TEST(Redirect, Construction) {
  // The null next handler is harmless here: both constructions fail before a handler exists that
  // could call it.
  auto no_scheme = NewRedirectScheme({}, nullptr, {.Scheme = "", .Port = "443"}, "r");
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().What(), "you must provide a target scheme");
  auto bad = NewRedirectRegex({}, nullptr, {.Regex = "(", .Replacement = "x"}, "r");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "error parsing regexp: missing closing ): `(`");
}

TEST(Redirect, Scheme) {
  struct Case {
    RedirectScheme config;
    std::string method, target, host;
    bool tls;
    int code;  // 0: passed on
    std::string location;
  };
  // The first four rows cover the status choice: GET gives 302 or 301, POST gives 307 or 308. The
  // later ones cover ports, a bracketed address and an absolute target, whose host wins over the
  // Host header.
  const std::vector<Case> cases = {
      {{"https", "", false}, "GET", "/a?b=1", "example.com:8080", false, 302, "https://example.com/a?b=1"},
      {{"https", "", true}, "GET", "/a?b=1", "example.com:8080", false, 301, "https://example.com/a?b=1"},
      {{"https", "", false}, "POST", "/a", "example.com", false, 307, "https://example.com/a"},
      {{"https", "", true}, "POST", "/a", "example.com", false, 308, "https://example.com/a"},
      {{"https", "", false}, "HEAD", "/a", "example.com", false, 307, "https://example.com/a"},
      {{"https", "443", false}, "GET", "/a", "example.com", false, 302, "https://example.com/a"},
      {{"http", "80", false}, "GET", "/a", "example.com", true, 302, "http://example.com/a"},
      {{"https", "8443", false}, "GET", "/a", "example.com", false, 302, "https://example.com:8443/a"},
      {{"http", "443", false}, "GET", "/a", "example.com", true, 302, "http://example.com:443/a"},
      {{"https", "", false}, "GET", "/a", "example.com", true, 0, ""},
      {{"https", "", false}, "GET", "/a", "example.com:443", true, 302, "https://example.com/a"},
      {{"https", "", false}, "GET", "/a", "[::1]:8080", false, 302, "https://[::1]/a"},
      {{"https", "", false}, "GET", "http://other.example/x", "example.com", false, 302, "https://other.example/x"},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = NewRedirectScheme({}, next, c.config, "r");
    ASSERT_TRUE(h);
    Recorder w;
    auto r = Req(c.method, c.target, c.host, c.tls);
    RunSync((*h)->ServeHTTP(w, r));
    std::string label = c.method + " " + c.host + c.target;
    if (c.code == 0) {
      EXPECT_EQ(next->calls, 1) << label;
      // Even a passed-on request carries the full URL, since the handler replaces its URL with the
      // parsed one. The expected text is fixed here, so another row with code 0 would need the
      // same URL or a column of its own.
      EXPECT_EQ(next->last.url.String(), "https://example.com/a") << label;
      continue;
    }
    EXPECT_EQ(next->calls, 0) << label;
    EXPECT_EQ(w.code, c.code) << label;
    EXPECT_EQ(w.sent_header.Get("Location"), c.location) << label;
    // The body is the bare status text, and the handler sets no Content-Type for it.
    EXPECT_EQ(w.body, http::StatusText(c.code)) << label;
    EXPECT_FALSE(w.sent_header.Has("Content-Type")) << label;
  }
}

TEST(Redirect, Regex) {
  struct Case {
    std::string regex, replacement, target, host;
    int code;  // 0: passed on untouched
    std::string location, body;
  };
  // Besides plain rewrites, the rows separate two failures: a template that cannot be parsed or
  // evaluated gives 500, while a result that is not a valid URL, such as one with "%zz", gives
  // 502.
  const std::vector<Case> cases = {
      {"^http://(.*)$", "https://$1", "/p", "a.example", 302, "https://a.example/p", "Found"},
      {"^https://nomatch", "https://x", "/p", "a.example", 0, "", ""},
      {"^http://[^/]+/(.*)$", "https://{{ .Request.Host }}/$1", "/p", "a.example", 302, "https://a.example/p", "Found"},
      {"^http://[^/]+/(.*)$", "https://b.example/{{ .Request.Header.Get \"X-Q\" }}", "/p", "a.example", 302,
       "https://b.example/&lt;i&gt;", "Found"},
      {"^http://[^/]+/(.*)$", "https://{{ .Request.Host", "/p", "a.example", 500, "", "Internal Server Error"},
      {"^http://[^/]+/(.*)$", "https://{{ .Request.Nope }}", "/p", "a.example", 500, "", "Internal Server Error"},
      {"^http://(.*)$", "http://a.example/%zz", "/p", "a.example", 502, "", "Bad Gateway"},
      // Text of the old URL is never evaluated as a template.
      {"^http://([^/]+)/(.*)$", "https://$1/$2", "/%7B%7B.Request.Method%7D%7D", "a.example", 302,
       "https://a.example/%7B%7B.Request.Method%7D%7D", "Found"},
  };
  for (const auto& c : cases) {
    // Created anew for each row, so the count of log lines below covers this row's request alone.
    LogCapture logs;
    auto next = std::make_shared<RecordingHandler>();
    auto h = NewRedirectRegex({}, next, {.Regex = c.regex, .Replacement = c.replacement}, "r");
    // Holds for the rows with broken templates too: only the expression is compiled at
    // construction, and the template fails when the request is served.
    ASSERT_TRUE(h) << c.regex;
    Recorder w;
    auto r = Req("GET", c.target, c.host);
    // Holds characters that need escaping, so the row that reads X-Q expects "&lt;i&gt;" in its
    // Location.
    r.header.Set("X-Q", "<i>");
    RunSync((*h)->ServeHTTP(w, r));
    if (c.code == 0) {
      EXPECT_EQ(next->calls, 1) << c.replacement;
      // No match means no rewriting, so the request URI is still the target as sent, not a
      // recomputed one.
      EXPECT_EQ(next->last.request_uri, c.target);
      continue;
    }
    EXPECT_EQ(next->calls, 0) << c.replacement;
    EXPECT_EQ(w.code, c.code) << c.replacement;
    EXPECT_EQ(w.body, c.body) << c.replacement;
    // The error rows leave location empty, and for them the header is not checked.
    if (!c.location.empty()) {
      EXPECT_EQ(w.sent_header.Get("Location"), c.location) << c.replacement;
    }
    // The cause must be logged exactly once. The searched text starts after the opening quote of
    // the message, as in "502 Bad Gateway' caused by: ".
    if (c.code >= 500) {
      EXPECT_EQ(logs.Matching(std::to_string(c.code) + " " + c.body + "' caused by: ").size(), 1u) << logs.All();
    }
  }
}

TEST(RawURL, Forms) {
  EXPECT_EQ(rawURL(Req("GET", "/a?b", "example.com:8080")), "http://example.com:8080/a?b");
  EXPECT_EQ(rawURL(Req("GET", "/a", "example.com", true)), "https://example.com/a");
  // The target's own host and port replace the Host header, which names another host here.
  EXPECT_EQ(rawURL(Req("GET", "http://other.example:81/x", "example.com")), "http://other.example:81/x");
}

}  // namespace
}  // namespace engine::middlewares::redirect
