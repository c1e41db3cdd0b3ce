/*
 * Checks which requests the middleware hands on with a wrapped writer, both when the handler is
 * awaited and when it is followed through Dispatch. A recording handler at the end of the chain
 * keeps the writer it was given, and the body it writes must still arrive in the outermost
 * recorder. A second test drives the wrapper directly and looks for each effect in the writer
 * beneath it.
 */
#include "engine/pkg/middlewares/pipelining/pipelining.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::pipelining {
namespace {

using namespace testutil;

TEST(Pipelining, WrapsAllButPutAndPost) {
  LogCapture logs;
  auto next = std::make_shared<RecordingHandler>();
  auto h = New({}, next, "pipelining");
  ASSERT_EQ(logs.Matching("middlewareType=Pipelining").size(), 1u);
  struct Case {
    const char* method;
    bool wrapped;
  };
  // The lower-case "post" is wrapped although "POST" is not: the method is compared with its case.
  for (auto c : {Case{"PUT", false}, Case{"POST", false}, Case{"GET", true}, Case{"HEAD", true}, Case{"DELETE", true},
                 Case{"post", true}}) {
    // Awaited, and followed through Dispatch as the recovery in front of the routers does (the
    // wrapper then lives in the caller's scope).
    for (bool dispatched : {false, true}) {
      Recorder w;
      auto r = NewServerRequest(c.method, "/");
      if (dispatched) {
        RunSync([&]() -> asio::awaitable<void> {
          http::DispatchScope scope(w, r);
          if (http::Handler* serving = http::Resolve(*h, scope)) co_await serving->ServeHTTP(scope.Writer(), r);
        }());
      } else {
        RunSync(h->ServeHTTP(w, r));
      }
      // A writer at another address than w means that a wrapper was put between.
      EXPECT_EQ(next->writer != &w, c.wrapped) << c.method << (dispatched ? " dispatched" : "");
      EXPECT_EQ(w.body, "next") << c.method << (dispatched ? " dispatched" : "");
    }
  }
}

TEST(Pipelining, WrapperPassesOperations) {
  Recorder w;
  writerWithoutCloseNotify wrapped(w);
  wrapped.Header().Set("X-A", "1");
  wrapped.WriteHeader(201);
  RunSync([&]() -> asio::awaitable<void> {
    co_await wrapped.Write("body");
    co_await wrapped.Flush();
  }());
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(w.sent_header.Get("X-A"), "1");
  EXPECT_EQ(w.body, "body");
  EXPECT_EQ(w.flushes, 1);
  // The refusal is the recorder's own, since the wrapper returns whatever W.Hijack() gives.
  EXPECT_FALSE(wrapped.Hijack().has_value());
}

}  // namespace
}  // namespace engine::middlewares::pipelining
