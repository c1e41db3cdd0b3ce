// The HTTP middlewares as a proxy node runs them: one engine harness, one router per middleware
// (each on its own host) in front of a real upstream, curl as the client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/support_testing.h"
#include "test/integration/harness_testing.h"

namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace integration;

// Applied to both the stored head and the looked-up name, which is what makes header matching
// ignore case. The lambda takes `unsigned char` because `std::tolower` is undefined for negative
// `char` values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Strips whitespace at both ends: the newline that ends command output, which would otherwise land
// inside a users-file entry, and the space after a header's colon.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

// One answer as `curl -i` prints it; with --digest the last of the exchanges counts.
struct Response {
  // Stays 0 when the output holds no complete HTTP head, for instance when nothing listens yet, so
  // a poll that compares it with 200 simply tries again.
  int status = 0;
  std::string head;  // status line and header fields, lower-cased
  std::string body;

  // Each pass consumes one head and overwrites the previous one. For "HTTP/1.1 401 ...", a blank
  // line, "HTTP/1.1 200 OK ...", a blank line and "ok /p", the first pass stores 401, the second
  // 200, and the loop stops because "ok /p" does not start with "HTTP/"; that rest becomes the
  // body.
  static Response Parse(const std::string& out) {
    Response r;
    std::size_t pos = 0;
    // Skip the intermediate answers (a digest challenge, 100 Continue): the last one counts.
    while (true) {
      std::size_t end = out.find("\r\n\r\n", pos);
      if (end == std::string::npos || out.compare(pos, 5, "HTTP/") != 0) break;
      r.head = lower(out.substr(pos, end - pos));
      // Reads the number after the first space, so "http/1.1 401 unauthorized" gives 401. Without
      // a space, `npos + 1` wraps to 0 and `atoi` returns 0 on the letters.
      r.status = std::atoi(r.head.c_str() + r.head.find(' ') + 1);
      pos = end + 4;
      if (out.compare(pos, 5, "HTTP/") != 0) break;
    }
    r.body = out.substr(std::min(pos, out.size()));
    return r;
  }
  // The value of header `name` (any case), or "" when absent.
  std::string Header(const std::string& name) const {
    // The leading line break anchors the name at the start of a line, so a name that is only the
    // tail of a longer one does not match, nor does text inside a value.
    const std::string key = "\r\n" + lower(name) + ":";
    std::size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // The last field has no line break after it, because Parse cuts the head before the blank
    // line; `find` then returns `npos` and `substr` clamps to the end. Values come back
    // lower-cased like the whole head, so expectations must be written in lower case.
    return trim(head.substr(at, head.find("\r\n", at) - at));
  }
};

// An upstream with a fixed answer whatever the request. Code and body are captured by value, so
// the handler does not depend on the caller's arguments.
http::HandlerPtr status(int code, std::string body) {
  return http::HandlerFunc([code, body](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(code);
    co_await w.Write(body);
  });
}

// Everything one harness serves: its files, its upstreams and the process.
struct Environment {
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("ombrix-middlewares-" + std::to_string(::getpid()));
  uint16_t web = 0;
  // Grows by whole lines until it reaches 8192 bytes, so it ends at most one line over. It must
  // stay declared above `bigBody`, whose initializer reads it.
  std::string big = [] {
    std::string s;
    for (int i = 0; s.size() < 8192; ++i) s += "line " + std::to_string(i) + " of a compressible body\n";
    return s;
  }();

  // The slow upstream holds each request until `release` (bounded), counting arrivals.
  std::atomic<int> slow_arrived{0};
  // Polled by the `slow` handler through `this`; atomic because the test thread sets it while the
  // server reads it.
  std::atomic<bool> release{false};

  http::testing::TestServer ok{answer("ok")};
  http::testing::TestServer failing{status(500, "upstream failed")};
  http::testing::TestServer unavailable{status(503, "upstream unavailable")};
  http::testing::TestServer errorPages{answer("error page")};
  http::testing::TestServer bigBody{status(200, big)};
  http::testing::TestServer slow{
      http::HandlerFunc([this](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
        ++slow_arrived;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // At most 500 waits of 20 ms, about 10 seconds, which is under curl's 15-second limit:
        // even a request that is never released gets an answer. Awaiting the timer suspends the
        // coroutine instead of blocking its thread.
        for (int i = 0; i < 500 && !release; ++i) {
          timer.expires_after(20ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await w.Write("slow done");
      })};
  // Allows a request carrying "X-Token: good" and forbids every other.
  http::testing::TestServer authServer{
      http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
        if (r.header.Get("X-Token") == "good") {
          w.Header().Set("X-Auth-User", "tester");
          co_await w.Write("allowed");
        } else {
          w.WriteHeader(403);
          co_await w.Write("forbidden by auth");
        }
      })};
  // Must precede `closedPort`, which is initialized from it. Kept as a member so that it lives as
  // long as the configuration naming its port.
  platform::core::testing::RefusingLoopbackPort closed;
  uint16_t closedPort = closed.Port();
  std::unique_ptr<Harness> harness;

  // The upstreams are members, so they exist before this body runs and their URLs can go into the
  // configuration. All files are written before the harness starts, since their paths are passed
  // to it.
  Environment() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    web = freePort(SOCK_STREAM);
    // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
    // is complete before the harness is launched.
    std::ofstream(dir / "static.yaml") << "entryPoints:\n  web:\n    address: \"127.0.0.1:" << web << "\"\n"
                                       << "    forwardedHeaders:\n      insecure: true\n";
    const std::string apr1 = trim(run("openssl passwd -apr1 secret"));
    std::ofstream(dir / "basic.users") << "alice:" << apr1 << "\n";
    // A digest users file holds MD5("user:realm:password"), so the realm "mw" here must equal the
    // one in dynamicConfig. `printf '%s'` adds no newline to the hashed text, and `cut` drops the
    // file-name column that `md5sum` prints after the 32 hex digits.
    const std::string ha1 = trim(run("printf '%s' 'bob:mw:secret' | md5sum | cut -c1-32"));
    std::ofstream(dir / "digest.users") << "bob:mw:" << ha1 << "\n";
    writeFile(dir / "dynamic.yaml", dynamicConfig());
    harness = std::make_unique<Harness>(dir, dir / "static.yaml", dir / "dynamic.yaml");
  }
  // The order matters: held requests are let go first, then the harness is stopped while its
  // upstreams are still alive, and its directory, which holds the log, is removed last.
  ~Environment() {
    release = true;
    harness.reset();
    fs::remove_all(dir);
  }

  // Builds the YAML by hand, so the indentation in the literals is significant. A route's name
  // serves three times: as the router, as its host with ".test" added, and as its middleware.
  std::string dynamicConfig() const {
    struct Route {
      std::string name, service;
    };
    const std::vector<Route> routes = {
        {"basic", "ok"},      {"digest", "ok"},
        {"forward", "ok"},    {"cors", "ok"},
        {"allow", "ok"},      {"rate", "ok"},
        {"inflight", "slow"}, {"breaker", "failing"},
        {"compress", "big"},  {"errors", "unavailable"},
        {"retry", "retried"}, {"noretry", "retried"},
    };
    std::ostringstream y;
    y << "http:\n  routers:\n";
    for (const auto& r : routes) {
      y << "    " << r.name << ":\n      entryPoints: [web]\n      rule: \"Host(`" << r.name << ".test`)\"\n"
        << "      service: " << r.service << "\n";
      // "noretry" has the same service as "retry" but no middleware, which makes it the control
      // for the retry test.
      if (r.name != "noretry") y << "      middlewares: [" << r.name << "]\n";
    }
    // The keys must match the route names above. The breaker compares the share of 5xx answers
    // with one half, and its upstream answers nothing but 500. In the error page query, `{status}`
    // becomes the code, giving "/503.html".
    y << "  middlewares:\n"
      << "    basic:\n      basicAuth:\n        usersFile: " << (dir / "basic.users").string() << "\n"
      << "    digest:\n      digestAuth:\n        realm: mw\n        usersFile: " << (dir / "digest.users").string()
      << "\n"
      << "    forward:\n      forwardAuth:\n        address: \"" << authServer.URL() << "/check\"\n"
      << "        authResponseHeaders: [X-Auth-User]\n"
      << "    cors:\n      headers:\n        accessControlAllowMethods: [GET, PUT]\n"
      << "        accessControlAllowHeaders: [X-Custom]\n"
      << "        accessControlAllowOriginList: [\"http://origin.test\"]\n        accessControlMaxAge: 100\n"
      << "    allow:\n      ipWhiteList:\n        sourceRange: [\"10.0.0.1/32\"]\n        ipStrategy:\n"
      << "          depth: 1\n"
      << "    rate:\n      rateLimit:\n        average: 1\n        period: 1m\n        burst: 2\n"
      << "    inflight:\n      inFlightReq:\n        amount: 1\n"
      << "    breaker:\n      circuitBreaker:\n        expression: \"ResponseCodeRatio(500, 600, 0, 600) > 0.5\"\n"
      << "    compress:\n      compress: {}\n"
      << "    errors:\n      errors:\n        status: [\"503\"]\n        service: errorpage\n"
      << "        query: \"/{status}.html\"\n"
      << "    retry:\n      retry:\n        attempts: 2\n";
    // Appends to `y` at the point of the call, so each call has to come after the "services:"
    // line.
    auto service = [&](const std::string& name, const std::vector<std::string>& urls) {
      y << "    " << name << ":\n      loadBalancer:\n        servers:\n";
      for (const auto& u : urls) y << "          - url: \"" << u << "\"\n";
    };
    y << "  services:\n";
    service("ok", {ok.URL()});
    service("slow", {slow.URL()});
    service("failing", {failing.URL()});
    service("big", {bigBody.URL()});
    service("unavailable", {unavailable.URL()});
    service("errorpage", {errorPages.URL()});
    // The refusing address is paired with the live one, so a request succeeds or fails depending
    // on the server it is given.
    service("retried", {"http://127.0.0.1:" + std::to_string(closedPort), ok.URL()});
    return y.str();
  }

  // Runs curl against the router of `host` (a name of the table above, without ".test").
  Response Get(const std::string& host, const std::string& path = "/", const std::string& args = "") const {
    // `args` and `path` go into a shell command as they stand, so callers must quote anything with
    // spaces or special characters. The address is the same for every router; the Host header
    // alone selects one.
    return Response::Parse(run("curl -s -i --max-time 15 " + args + " -H 'Host: " + host +
                               ".test' http://127.0.0.1:" + std::to_string(web) + path + " 2>&1"));
  }
};

class MiddlewaresTest : public ::testing::Test {
 protected:
  // Runs once for the suite: all tests share one harness, and state such as spent tokens or a
  // tripped breaker outlives a test. Tests stay independent by using different routers.
  static void SetUpTestSuite() {
    env = std::make_unique<Environment>();
    // A 200 here needs the routers loaded, the users file accepted and the upstream reachable, so
    // it stands for the whole chain being up.
    ready = waitFor([] { return env->Get("basic", "/", "-u alice:secret").status == 200; }, 90s);
    // Each provider's first message may bring one more configuration, and every configuration
    // builds the middlewares afresh, the limiters' counts with them: the tests start once no
    // configuration has been applied for a while.
    int seen = applied();
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + 30s;
    // Each newly applied configuration restarts the 3-second window: one seen at 2 s moves the
    // earliest end to about 5 s. After 30 seconds the wait ends anyway and `ready` stays true.
    while (ready && std::chrono::steady_clock::now() - quiet_since < 3s && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
      if (int now = applied(); now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
  }
  // Destroys the environment here rather than at static destruction, so the harness is stopped as
  // soon as the suite is done.
  static void TearDownTestSuite() { env.reset(); }
  // How many configurations the harness has applied so far.
  static int applied() {
    // Reads the whole log again on each call; callers compare two counts to notice a reload
    // between them.
    const std::string log = env->harness->Log();
    int n = 0;
    for (auto pos = log.find("Configuration applied"); pos != std::string::npos;
         pos = log.find("Configuration applied", pos + 1)) {
      ++n;
    }
    return n;
  }
  // A fatal failure in SetUp keeps the test body from running, so a harness that never came up is
  // reported with its log instead of as misleading mismatches.
  void SetUp() override { ASSERT_TRUE(ready) << env->harness->Log(); }

  static inline std::unique_ptr<Environment> env;
  static inline bool ready = false;
};

TEST_F(MiddlewaresTest, AuthenticationAgainstUsersFilesAndAnAuthServer) {
  struct Case {
    const char* name;
    std::string host, args;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"basic without credentials", "basic", "", 401, ""},
      {"basic with a wrong password", "basic", "--basic -u alice:wrong", 401, ""},
      {"basic with the password", "basic", "--basic -u alice:secret", 200, "ok /p"},
      {"digest without credentials", "digest", "", 401, ""},
      {"digest with a wrong password", "digest", "--digest -u bob:wrong", 401, ""},
      {"digest with the password", "digest", "--digest -u bob:secret", 200, "ok /p"},
      {"forward without the token", "forward", "", 403, "forbidden by auth"},
      {"forward with the token", "forward", "-H 'X-Token: good'", 200, "ok /p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = env->Get(c.host, "/p", c.args);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
    // An empty expected body means "not checked", not "must be empty".
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  Response challenge = env->Get("basic", "/p");
  // Searches for lower-case "basic" because Parse has lower-cased the head.
  EXPECT_NE(challenge.Header("WWW-Authenticate").find("basic"), std::string::npos) << challenge.head;
  challenge = env->Get("digest", "/p");
  EXPECT_NE(challenge.Header("WWW-Authenticate").find("realm=\"mw\""), std::string::npos) << challenge.head;
}

TEST_F(MiddlewaresTest, CORSPreflightIsAnsweredByTheHeadersMiddleware) {
  Response r = env->Get("cors", "/p",
                        "-X OPTIONS -H 'Origin: http://origin.test' -H 'Access-Control-Request-Method: PUT' "
                        "-H 'Access-Control-Request-Headers: X-Custom'");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://origin.test") << r.head;
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "get,put") << r.head;
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "x-custom") << r.head;
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "100") << r.head;
  // The "ok" upstream would have answered "ok /p", so an empty body shows that the preflight was
  // not passed on.
  EXPECT_EQ(r.body, "");

  // An ordinary request from an allowed origin reaches the upstream with the origin echoed.
  r = env->Get("cors", "/p", "-H 'Origin: http://origin.test'");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok /p");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://origin.test") << r.head;
}

TEST_F(MiddlewaresTest, AllowListUsesTheForwardedForDepth) {
  struct Case {
    std::string forwarded;
    int status;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 200},
      {"192.0.2.7, 10.0.0.1", 200},  // depth 1: the last address counts
      {"10.0.0.1, 192.0.2.7", 403},
      {"10.0.0.2", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwarded);
    // The client can supply this header itself because the entry point is configured with
    // `forwardedHeaders.insecure`.
    Response r = env->Get("allow", "/p", "-H 'X-Forwarded-For: " + c.forwarded + "'");
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
  }
}

TEST_F(MiddlewaresTest, RateLimitRefusesRequestsOverTheBurst) {
  // One token a minute and a burst of two: of four requests at least the last is refused. A
  // configuration applied meanwhile (late on a loaded machine) builds a fresh limiter: the
  // requests are sent again then.
  std::vector<Response> answers;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int before = applied();
    answers.clear();
    for (int i = 0; i < 4; ++i) answers.push_back(env->Get("rate", "/p"));
    // An unchanged count means that no new limiter appeared between the four requests, so the
    // answers can be judged together.
    if (applied() == before) break;
  }
  EXPECT_EQ(answers[0].status, 200) << answers[0].head;
  const Response& refused = answers.back();
  ASSERT_EQ(refused.status, 429) << refused.head;
  // A missing header reads as "", which `atoi` turns into 0, so the check below fails for it too.
  const int retry_after = std::atoi(refused.Header("Retry-After").c_str());
  EXPECT_GT(retry_after, 0) << refused.head;
  // At one token per minute, the next token is never more than 60 seconds away.
  EXPECT_LE(retry_after, 60) << refused.head;
  EXPECT_FALSE(refused.Header("X-Retry-In").empty()) << refused.head;
  EXPECT_TRUE(refused.Header("X-Retry-In").ends_with("s")) << refused.head;
  const int accepted =
      int(std::count_if(answers.begin(), answers.end(), [](const Response& r) { return r.status == 200; }));
  EXPECT_LE(accepted, 2);
}

TEST_F(MiddlewaresTest, InFlightLimitRefusesAConcurrentRequest) {
  env->release = false;
  auto first = std::async(std::launch::async, [] { return env->Get("inflight", "/first"); });
  // The second request may be sent only once the first has reached the upstream and so occupies
  // the single slot; otherwise either of the two could be the refused one.
  ASSERT_TRUE(waitFor([] { return env->slow_arrived.load() >= 1; }, 60s)) << env->harness->Log();
  Response second = env->Get("inflight", "/second");
  // Released before any check, so that the first request can finish and `first.get()` returns
  // promptly.
  env->release = true;
  EXPECT_EQ(second.status, 429) << second.head << "\n" << second.body;
  Response held = first.get();
  EXPECT_EQ(held.status, 200) << held.head;
  EXPECT_EQ(held.body, "slow done");
  // Once the first is done, the next one passes.
  EXPECT_TRUE(waitFor([] { return env->Get("inflight", "/third").status == 200; }, 15s));
}

TEST_F(MiddlewaresTest, CircuitBreakerTripsOnAFailingUpstream) {
  // The upstream's 500s pass until the breaker has seen them; then the breaker answers 503.
  Response r;
  EXPECT_TRUE(waitFor(
      [&] {
        r = env->Get("breaker", "/p");
        return r.status == 503;
      },
      20s))
      << r.head << "\n"
      << r.body;
  // The failing upstream sends only 500 with this body, so a 503 with a different body comes from
  // the breaker.
  EXPECT_NE(r.body, "upstream failed");
}

TEST_F(MiddlewaresTest, CompressionWithARealClient) {
  Response r = env->Get("compress", "/p", "--compressed");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.Header("Content-Encoding"), "gzip") << r.head;
  // `--compressed` makes curl ask for compression and decode the body, while the printed header
  // still shows the encoding. Equality therefore proves the round trip.
  EXPECT_EQ(r.body, env->big);
  // Without Accept-Encoding the body comes as it is.
  r = env->Get("compress", "/p");
  EXPECT_EQ(r.Header("Content-Encoding"), "") << r.head;
  EXPECT_EQ(r.body, env->big);
}

TEST_F(MiddlewaresTest, ErrorPageReplacesTheUpstreamAnswer) {
  Response r = env->Get("errors", "/p");
  // The status stays that of the failed upstream; only the body comes from the error page service,
  // whose handler echoes the path it was asked for.
  EXPECT_EQ(r.status, 503) << r.head;
  EXPECT_EQ(r.body, "error page /503.html");
}

TEST_F(MiddlewaresTest, RetryReachesTheSecondServer) {
  // The balancer alternates between the closed port and the live server: with retry every request
  // succeeds, without it the closed port's turns fail.
  int failed_without_retry = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Response r = env->Get("retry", "/p");
    EXPECT_EQ(r.status, 200) << r.head << "\n" << r.body;
    EXPECT_EQ(r.body, "ok /p");
    // Requests to both routers are interleaved, so the test does not fix which turns fail and asks
    // only for at least one 502 in six.
    if (env->Get("noretry", "/p").status == 502) ++failed_without_retry;
  }
  EXPECT_GT(failed_without_retry, 0);
}

}  // namespace
