#include "engine/pkg/middlewares/recovery/recovery.h"

#include <gtest/gtest.h>

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::recovery {
namespace {

using namespace testutil;

http::HandlerPtr Failing(bool write_first, std::function<void()> raise) {
  return http::HandlerFunc([=](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    if (write_first) {
      w.WriteHeader(200);
      co_await w.Write("partial");
    }
    raise();
  });
}

TEST(Recovery, CrashAnswers500AndLogsStack) {
  LogCapture logs;
  auto h = New({}, Failing(false, [] { throw std::runtime_error("boom"); }), "drovane-internal-recovery");
  EXPECT_EQ(logs.Matching("Creating middleware").size(), 1u);
  EXPECT_NE(logs.All().find("middlewareType=Recovery"), std::string::npos) << logs.All();
  Recorder w;
  auto r = NewServerRequest("GET", "/a?b=1");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header.Get("X-Content-Type-Options"), "nosniff");
  auto crash = logs.Matching("Recovered from panic in HTTP handler [192.0.2.1:1234 - /a?b=1]: boom");
  ASSERT_EQ(crash.size(), 1u) << logs.All();
  EXPECT_NE(crash[0].find("level=error"), std::string::npos);
  EXPECT_NE(crash[0].find("middlewareName=drovane-internal-recovery"), std::string::npos);
  EXPECT_EQ(logs.Matching("Stack: ").size(), 1u);
}

TEST(Recovery, CrashAfterPartialBodyKeepsStatus) {
  LogCapture logs;
  auto h = New({}, Failing(true, [] { throw platform::core::Error("late"); }), "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "partialInternal Server Error\n");
}

TEST(Recovery, AbortIsLoggedAtDebugWithoutAnswer) {
  LogCapture logs;
  auto h = New({}, Failing(false, [] { throw AbortHandler(); }), "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/x");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 0);
  EXPECT_TRUE(w.body.empty());
  auto lines = logs.Matching("Request has been aborted [192.0.2.1:1234 - /x]: net/http: abort Handler");
  ASSERT_EQ(lines.size(), 1u) << logs.All();
  EXPECT_NE(lines[0].find("level=debug"), std::string::npos);
  EXPECT_TRUE(logs.Matching("Stack:").empty());
}

TEST(Recovery, NormalReturnPassesThrough) {
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, "r");
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(next->calls, 1);
  EXPECT_EQ(w.body, "next");
}

// What the layers after the recovery change for their call, as the balancer and pipelining
// do: the upstream, the context (a logger field) and the writer (one that answers every status
// one higher). None of it may reach the recovery's answer or log line.
int live_wrappers = 0;

class shiftingWriter final : public http::ResponseWriter {
 public:
  explicit shiftingWriter(http::ResponseWriter& w) : w_(w) { ++live_wrappers; }
  ~shiftingWriter() override { --live_wrappers; }
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override { w_.WriteHeader(code + 1); }
  asio::awaitable<http::IoResult> Write(std::string_view data) override { return w_.Write(data); }
  asio::awaitable<http::ErrorCode> Flush() override { return w_.Flush(); }
  platform::core::Result<http::ConnPtr> Hijack() override { return w_.Hijack(); }

 private:
  http::ResponseWriter& w_;
};

const http::URL kInnerServer = *http::ParseURL("http://inner:80");
const http::URL kFrontServer = *http::ParseURL("http://front:80");
const http::URL kCallersServer = *http::ParseURL("http://callers:80");

class changingLayer final : public http::Handler {
 public:
  changingLayer(http::HandlerPtr next, bool set_upstream) : next_(std::move(next)), set_upstream_(set_upstream) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { throw std::logic_error("awaited"); }
  http::Handler* Dispatch(http::ResponseWriter&, http::Request& r, http::DispatchScope& scope) override {
    if (set_upstream_) r.upstream = &kInnerServer;
    r.SetContext(log::With(r.Ctx(), log::Str("inner", "yes")));
    EXPECT_TRUE(scope.WrapWriter<shiftingWriter>());
    return next_.get();
  }

 private:
  http::HandlerPtr next_;
  bool set_upstream_;
};

// A layer in front of the recovery that sets the request's upstream, as a balancer does.
class upstreamLayer final : public http::Handler {
 public:
  explicit upstreamLayer(http::HandlerPtr next) : next_(std::move(next)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { throw std::logic_error("awaited"); }
  http::Handler* Dispatch(http::ResponseWriter&, http::Request& r, http::DispatchScope&) override {
    r.upstream = &kFrontServer;
    return next_.get();
  }

 private:
  http::HandlerPtr next_;
};

// Serves `r` as the HTTP servers do: the dispatching layers followed in one scope, what the
// call raised handed to the scope's guard when a layer took it.
asio::awaitable<void> ServeAsServers(http::Handler& first, http::ResponseWriter& w, http::Request& r, bool guards) {
  http::DispatchScope scope(w, r, guards);
  std::exception_ptr raised;
  try {
    if (http::Handler* serving = http::Resolve(first, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
  } catch (...) {
    if (!scope.Guarded()) throw;
    raised = std::current_exception();
  }
  if (raised) co_await scope.Recover(std::move(raised));
}

// The recovery answers alike whether it serves from its own frame or as the servers' scope's
// guard: with the writer, URL and context it got, whatever the layers after it changed.
TEST(Recovery, DispatchedAnswersAsAwaited) {
  struct Case {
    const char* name;
    bool guards;      // the caller offers the guard
    bool set_before;  // a layer in front of the recovery set the upstream
    bool abort;       // the abort signal instead of a failure
  };
  const Case cases[] = {
      {"guard taken", true, false, false},
      {"caller offers no guard", false, false, false},
      {"upstream set in front", true, true, false},
      {"abort, guard taken", true, false, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    live_wrappers = 0;
    auto failing = Failing(false, [abort = c.abort] {
      if (abort) throw AbortHandler();
      throw std::runtime_error("boom");
    });
    http::HandlerPtr chain = New({}, std::make_shared<changingLayer>(failing, true), "r");
    if (c.set_before) chain = std::make_shared<upstreamLayer>(chain);
    Recorder w;
    auto r = NewServerRequest("GET", "/a?b=1");
    RunSync(ServeAsServers(*chain, w, r, c.guards));
    EXPECT_EQ(live_wrappers, 0) << c.name;
    EXPECT_EQ(r.url.String(), "/a?b=1") << c.name;
    EXPECT_EQ(r.upstream, nullptr) << c.name;
    if (c.abort) {
      EXPECT_EQ(w.code, 0) << c.name;
      EXPECT_EQ(logs.Matching("Request has been aborted [192.0.2.1:1234 - /a?b=1]").size(), 1u) << c.name << logs.All();
      continue;
    }
    EXPECT_EQ(w.code, 500) << c.name;
    EXPECT_EQ(w.body, "Internal Server Error\n") << c.name;
    auto crash = logs.Matching("Recovered from panic in HTTP handler [192.0.2.1:1234 - /a?b=1]: boom");
    ASSERT_EQ(crash.size(), 1u) << c.name << ": " << logs.All();
    EXPECT_EQ(crash[0].find("inner=yes"), std::string::npos) << c.name << ": " << crash[0];
  }
}

// The scope gives the request's upstream back as it gives back the writer and the context: to
// the guard as the guard saw it, before the guard answers, and to the caller when it ends.
TEST(DispatchScope, GivesTheUpstreamBack) {
  struct recordingGuard final : http::Handler, http::RequestGuard {
    explicit recordingGuard(http::HandlerPtr next) : next(std::move(next)) {}
    asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return; }
    http::Handler* Dispatch(http::ResponseWriter&, http::Request&, http::DispatchScope& scope) override {
      guarded = scope.Guard(*this);
      return next.get();
    }
    asio::awaitable<void> Recover(http::ResponseWriter&, http::Request& r, std::exception_ptr) override {
      seen = r.upstream;
      co_return;
    }
    http::HandlerPtr next;
    bool guarded = false;
    const http::URL* seen = nullptr;
  };
  struct Case {
    const char* name;
    bool set_before;  // the upstream set in front of the guard
    bool raise;
    const http::URL* want_seen;  // null: the guard did not answer
  };
  const Case cases[] = {
      {"set after the guard only", false, true, &kCallersServer},
      {"set in front and after", true, true, &kFrontServer},
      {"no failure", true, false, nullptr},
  };
  for (const auto& c : cases) {
    auto failing = Failing(false, [&c] {
      if (c.raise) throw std::runtime_error("boom");
    });
    auto guard = std::make_shared<recordingGuard>(std::make_shared<changingLayer>(failing, true));
    http::HandlerPtr chain = guard;
    if (c.set_before) chain = std::make_shared<upstreamLayer>(chain);
    Recorder w;
    auto r = NewServerRequest("GET", "/a?b=1");
    r.upstream = &kCallersServer;
    RunSync(ServeAsServers(*chain, w, r, true));
    EXPECT_TRUE(guard->guarded) << c.name;
    EXPECT_EQ(guard->seen, c.want_seen) << c.name;
    EXPECT_EQ(r.upstream, &kCallersServer) << c.name;
  }
}

// A failure in a layer after the recovery's dispatch, before any handler is awaited.
TEST(Recovery, FailureWhileDispatchingIsAnswered) {
  struct throwingLayer final : http::Handler {
    asio::awaitable<void> ServeHTTP(http::ResponseWriter&, http::Request&) override { co_return; }
    http::Handler* Dispatch(http::ResponseWriter&, http::Request&, http::DispatchScope&) override {
      throw std::runtime_error("no route");
    }
  };
  for (bool guards : {true, false}) {
    LogCapture logs;
    auto h = New({}, std::make_shared<throwingLayer>(), "r");
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    RunSync(ServeAsServers(*h, w, r, guards));
    EXPECT_EQ(w.code, 500) << guards;
    EXPECT_EQ(logs.Matching("Recovered from panic in HTTP handler [192.0.2.1:1234 - /]: no route").size(), 1u)
        << logs.All();
  }
}

TEST(Recovery, StackIsCut) {
  EXPECT_EQ(TruncateStack(std::string(70000, 'x')).size(), kStackLimit);
  EXPECT_EQ(TruncateStack("short"), "short");
}

}  // namespace
}  // namespace engine::middlewares::recovery
