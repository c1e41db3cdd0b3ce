/*
 * Serves requests through a chain of tracing handlers in memory and checks the spans that come
 * out. Fixture sets up a tracer whose finished spans go to a MemoryReporter shared with the test,
 * and Chain puts an entry point, a traced middleware and a forwarder in front of a small service.
 * Each test runs the chain to its end with RunTask first and reads the reporter afterwards,
 * because a span is reported only once it is finished. Two further tests check Wrap and the status
 * recorder without a tracer.
 */
#include "engine/pkg/middlewares/tracing/tracing.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/middlewares/accesslog/recorder_testing.h"

namespace engine::middlewares::tracing {
namespace {

namespace http = platform::http;
namespace ot = platform::tracing;
using testing::Recorder;
using testing::RunTask;

// Keeps every finished span.
class MemoryReporter final : public ot::Reporter {
 public:
  void Report(ot::SpanData span) override {
    std::lock_guard lock(mu_);
    spans_.push_back(std::move(span));
  }
  // Returns a copy made under the lock, so the result stays valid while further spans are
  // reported.
  std::vector<ot::SpanData> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  // Gives the first span with this name, or null when there is none. The pointer leads into
  // spans_, so it holds only until the next Report grows the vector; the tests ask for it after
  // the request has been served.
  const ot::SpanData* Named(const std::string& name) {
    for (auto& s : spans_) {
      if (s.operation_name == name) return &s;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<ot::SpanData> spans_;
};

// Lets NewTracing build a tracer that writes to the test's own reporter. The reporter is shared,
// so the fixture can still read it after the backend, a temporary, is gone.
class MemoryBackend final : public engine::tracing::Backend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryReporter> r) : r_(std::move(r)) {}
  platform::core::Result<engine::tracing::SetupResult> Setup(const std::string& service) const override {
    auto tracer = ot::NewTracer({.service_name = service,
                                 .gen128 = false,
                                 .sampler = nullptr,
                                 .propagator = ot::NewJaegerPropagator(),
                                 .reporter = r_,
                                 .global_tags = {},
                                 .root_sampling_priority = std::nullopt});
    // The tracer also becomes the global one, which is why the test without an entry point can
    // show that the middlewares do not fall back on it.
    engine::tracing::SetGlobalTracer(tracer);
    return engine::tracing::SetupResult{tracer, nullptr};
  }

 private:
  std::shared_ptr<MemoryReporter> r_;
};

// Being Tracable as well as a Handler is what makes Wrap put a span around it. The pair gives the
// span's name and its kind, and the kind "none" leaves the span.kind tag out.
class TracedMiddleware final : public http::Handler, public Tracable {
 public:
  explicit TracedMiddleware(http::HandlerPtr next) : next_(std::move(next)) {}
  std::pair<std::string, std::string> GetTracingInformation() const override { return {"my-middleware", "none"}; }
  http::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    co_await next_->ServeHTTP(w, r);
  }

 private:
  http::HandlerPtr next_;
};

struct Fixture {
  // The reporter must stay declared before the tracer, whose initializer passes it on.
  std::shared_ptr<MemoryReporter> reporter = std::make_shared<MemoryReporter>();
  std::shared_ptr<engine::tracing::Tracing> tracer =
      *engine::tracing::NewTracing("drovane", 0, MemoryBackend(reporter));
  // The request headers as the service saw them. The service lambda writes here through this, so
  // the fixture must outlive the chain.
  http::Header seenByService;

  // entry point -> traced middleware -> forwarder -> service answering `status`
  http::HandlerPtr Chain(int status) {
    // The chain is built from the inside out: each handler needs its successor, so the service
    // comes first and the entry point last.
    auto service =
        http::HandlerFunc([this, status](http::ResponseWriter& w, http::Request& r) -> http::asio::awaitable<void> {
          seenByService = r.header;
          // For 200 the service never calls WriteHeader, so the expected status tag of 200 has to
          // come from the default.
          if (status != 200) w.WriteHeader(status);
          co_await w.Write("ok");
        });
    auto forward = NewForwarder({}, "router@file", "whoami@file", service);
    auto middleware = *Wrap({}, [](http::HandlerPtr next) -> platform::core::Result<http::HandlerPtr> {
      return http::HandlerPtr(std::make_shared<TracedMiddleware>(std::move(next)));
    })(forward);
    return *WrapEntryPointHandler({}, tracer, "web")(middleware);
  }
};

http::Request MakeRequest() {
  http::Request r;
  r.method = "GET";
  r.url = *http::ParseRequestURI("/path");
  r.host = "example.com";
  return r;
}

TEST(TracingMiddlewares, EntryPointMiddlewareAndForwardSpansAreLinked) {
  Fixture f;
  auto chain = f.Chain(200);
  auto req = MakeRequest();
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  auto spans = f.reporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  const auto* ep = f.reporter->Named("EntryPoint web example.com");
  const auto* mw = f.reporter->Named("my-middleware");
  const auto* fw = f.reporter->Named("forward whoami@file/router@file");
  // Stops the test here when a span is missing, before the pointers are dereferenced.
  ASSERT_TRUE(ep && mw && fw);
  // A parent id of 0 marks the root: the request brought no trace header. The next two lines
  // follow the chain down, entry point to middleware to forwarder.
  EXPECT_EQ(ep->context.parent_id, 0u);
  EXPECT_EQ(mw->context.parent_id, ep->context.span_id);
  EXPECT_EQ(fw->context.parent_id, mw->context.span_id);
  EXPECT_EQ(fw->context.trace_id, ep->context.trace_id);
  EXPECT_EQ(std::get<std::string>(*ep->Tag("span.kind")), "server");
  EXPECT_EQ(std::get<std::string>(*ep->Tag("component")), "drovane");
  EXPECT_EQ(std::get<std::string>(*ep->Tag("http.method")), "GET");
  EXPECT_EQ(std::get<std::string>(*ep->Tag("http.url")), "/path");
  EXPECT_EQ(std::get<std::string>(*ep->Tag("http.host")), "example.com");
  EXPECT_EQ(std::get<uint64_t>(*ep->Tag("http.status_code")), 200u);
  EXPECT_EQ(mw->Tag("span.kind"), nullptr) << "the kind none sets no tag";
  EXPECT_EQ(std::get<std::string>(*fw->Tag("span.kind")), "client");
  EXPECT_EQ(std::get<std::string>(*fw->Tag("service.name")), "whoami@file");
  EXPECT_EQ(std::get<std::string>(*fw->Tag("router.name")), "router@file");
  // The forward span's context travels to the service in the request headers.
  auto header = std::string(f.seenByService.Get("Uber-Trace-Id"));
  // The header holds trace, span and parent id in hex and the sampled flag 1. With trace 0xabc,
  // span 0x12 and parent 0xdef it would read "abc:12:def:1". The span is the forwarder's, so the
  // service's own spans would hang below it.
  EXPECT_EQ(header, fmt::format("{:x}:{:x}:{:x}:1", fw->context.trace_id, fw->context.span_id, fw->context.parent_id));
}

TEST(TracingMiddlewares, ErrorStatusAndRemoteParent) {
  Fixture f;
  auto chain = f.Chain(503);
  auto req = MakeRequest();
  // Trace 0xabc and span 0xdef come from the caller, so the entry point span joins that trace and
  // takes 0xdef as its parent instead of starting a new one.
  req.header.Set("uber-trace-id", "abc:def:0:1");
  Recorder w;
  RunTask(testing::Serve(*chain, w, req));
  const auto* ep = f.reporter->Named("EntryPoint web example.com");
  const auto* fw = f.reporter->Named("forward whoami@file/router@file");
  ASSERT_TRUE(ep && fw);
  EXPECT_EQ(ep->context.trace_id, 0xabcu);
  EXPECT_EQ(ep->context.parent_id, 0xdefu);
  EXPECT_TRUE(ep->remote_parent);
  EXPECT_EQ(std::get<uint64_t>(*ep->Tag("http.status_code")), 503u);
  // A 503 marks both the entry point span and the forward span as errors.
  EXPECT_EQ(std::get<bool>(*ep->Tag("error")), true);
  EXPECT_EQ(std::get<bool>(*fw->Tag("error")), true);
}

TEST(TracingMiddlewares, WithoutTracerEverythingPassesThrough) {
  Fixture f;
  auto service = http::HandlerFunc(
      [](http::ResponseWriter& w, http::Request&) -> http::asio::awaitable<void> { co_await w.Write("ok"); });
  // No entry point handler starts the trace here, although the fixture has set a tracer. The
  // forwarder and the wrapped middleware must then only pass the request on: no span is reported
  // and no trace header is added.
  auto forward = NewForwarder({}, "r", "s", service);
  auto wrapped = *Wrap({}, [](http::HandlerPtr next) -> platform::core::Result<http::HandlerPtr> {
    return http::HandlerPtr(std::make_shared<TracedMiddleware>(std::move(next)));
  })(forward);
  auto req = MakeRequest();
  Recorder w;
  RunTask(testing::Serve(*wrapped, w, req));
  EXPECT_EQ(w.Body(), "ok");
  EXPECT_TRUE(f.reporter->Spans().empty());
  EXPECT_TRUE(req.header.Empty());
}

TEST(TracingMiddlewares, WrapKeepsUntracedHandlersAndFailures) {
  auto plain =
      http::HandlerFunc([](http::ResponseWriter&, http::Request&) -> http::asio::awaitable<void> { co_return; });
  auto same =
      Wrap({}, [plain](http::HandlerPtr) -> platform::core::Result<http::HandlerPtr> { return plain; })(nullptr);
  ASSERT_TRUE(same);
  // The very same pointer must come back: a handler that is not Tracable gets no extra layer.
  EXPECT_EQ(*same, plain);
  auto failing = Wrap({}, [](http::HandlerPtr) -> platform::core::Result<http::HandlerPtr> {
    return platform::core::Failf("boom");
  })(nullptr);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().What(), "boom");
  // A null constructor is not a failure. The result holds a null handler, and the given next
  // handler is not returned in its place.
  auto none = Wrap({}, nullptr)(plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(TracingMiddlewares, StatusRecorderDefaultsAndHijack) {
  Recorder w;
  statusCodeRecoder rec(w, 200);
  // The lambda is a temporary that its coroutine still refers to, so the task has to finish within
  // this one expression.
  RunTask([&]() -> http::asio::awaitable<void> { co_await rec.Write("x"); }());
  EXPECT_EQ(rec.Status(), 200);
  // A status set after the body has begun still replaces the recorded one.
  rec.WriteHeader(503);
  EXPECT_EQ(rec.Status(), 503);
  EXPECT_FALSE(rec.Hijack());
}

}  // namespace
}  // namespace engine::middlewares::tracing
