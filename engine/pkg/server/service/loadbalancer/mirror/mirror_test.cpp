/*
 * Runs Mirroring end to end with handlers that record each body they read, and checks the sink
 * writer on its own. The tests cover how a mirror's share is counted, which bodies fit the limit,
 * and what happens on a cancelled request or a failing body. A ServeHTTP test builds a pool, a
 * main and a shadow handler, drives one request with RunSync, stops the pool and only then
 * compares what both sides saw. Tests of the share alone call getActiveMirrors directly, which
 * counts a request without serving one.
 */
#include "engine/pkg/server/service/loadbalancer/mirror/mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "engine/pkg/middlewares/accesslog/logdata.h"
#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::server::service::loadbalancer::mirror {
namespace {

namespace http = platform::http;
using engine::middlewares::testutil::NewServerRequest;
using engine::middlewares::testutil::Recorder;
using engine::middlewares::testutil::RunSync;

// Reads the whole body and remembers what it saw.
class BodyRecorder final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto body = co_await http::ReadAll(*r.body);
    // A failed read is recorded as a marker, so it shows up as a wrong body instead of passing for
    // an empty one.
    bodies.push_back(body ? *body : "<read error>");
    sawLogData.push_back(middlewares::accesslog::GetLogData(r) != nullptr);
    co_await w.Write("main");
  }
  std::vector<std::string> bodies;
  std::vector<bool> sawLogData;
};

http::Request RequestWithBody(std::optional<std::string> body) {
  auto r = NewServerRequest("POST", "/");
  if (body) {
    r.body = http::NewStringBody(*body);
    // An empty string gives a length of 0, which newReusableRequest treats as no body even though
    // the body pointer is set.
    r.content_length = static_cast<int64_t>(body->size());
  }
  return r;
}

TEST(MirrorTest, MirrorsAreChosenByTheirShare) {
  safe::Pool pool{platform::core::Context()};
  auto main = std::make_shared<BodyRecorder>();
  struct Case {
    int64_t percent;
    std::string want;  // per request, 1 when chosen
  };
  // A mirror is chosen while count * 100 < total * percent. At 30 percent, request 1 passes (0 <
  // 30), 2 and 3 fail (100 against 60 and 90), 4 passes (100 < 120) and 7 passes (200 < 210). At
  // 10 percent, request 10 fails because 100 < 100 is false, so the second copy comes at request
  // 11.
  const Case cases[] = {
      {50, "1010101010"}, {10, "10000000001"}, {0, "0000"}, {100, "1111"}, {30, "1001001000"},
  };
  for (const auto& c : cases) {
    auto m = New(main, pool, -1);
    auto shadow = std::make_shared<BodyRecorder>();
    ASSERT_TRUE(m->AddMirror(shadow, c.percent));
    std::string got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got += m->getActiveMirrors().empty() ? "0" : "1";
    EXPECT_EQ(got, c.want) << "percent " << c.percent;
  }

  // Two mirrors keep their own counts.
  auto m = New(main, pool, -1);
  auto half = std::make_shared<BodyRecorder>();
  auto all = std::make_shared<BodyRecorder>();
  ASSERT_TRUE(m->AddMirror(half, 50));
  ASSERT_TRUE(m->AddMirror(all, 100));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(m->getActiveMirrors().size());
  // One call counts one request for both mirrors: requests 1 and 3 reach both, 2 and 4 only the
  // mirror at 100 percent.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 2, 1}));
}

TEST(MirrorTest, PercentOutOfRangeFails) {
  safe::Pool pool{platform::core::Context()};
  auto m = New(std::make_shared<BodyRecorder>(), pool, -1);
  // These are the nearest values outside the range; 0 and 100 are accepted by the share test
  // above.
  for (int64_t p : {-1, 101}) {
    auto s = m->AddMirror(std::make_shared<BodyRecorder>(), p);
    ASSERT_FALSE(s) << p;
    EXPECT_EQ(s.error().What(), "percent must be between 0 and 100");
  }
}

TEST(MirrorTest, BodyLimits) {
  struct Case {
    const char* desc;
    int64_t maxBodySize;
    std::optional<std::string> body;  // none: the request has no body
    bool wantMirrored;
  };
  // With limit 10 the reader asks for up to 11 bytes, so a body of 10 ends within the limit and
  // one of 11 exceeds it. With limit 40000 the first read asks for 32768 bytes and the next for
  // 40000 - 32768 + 1 = 7233; together they reach 40001, one past the limit. The largest limit
  // checks that adding that extra byte does not overflow, which holds because the sum is unsigned.
  const Case cases[] = {
      {"limit 10, body of 10", 10, std::string(10, 'x'), true},
      {"limit 10, body of 11", 10, std::string(11, 'y'), false},
      {"limit 10, much larger body", 10, std::string(70000, 'z'), false},
      {"limit 10, no body", 10, std::nullopt, true},
      {"limit 0, no body", 0, std::nullopt, true},
      {"limit 0, empty body", 0, std::string(), true},
      {"limit 0, one byte", 0, std::string("a"), false},
      {"no limit, large body", -1, std::string(100000, 'w'), true},
      // The limit is a bound on what is read, not a size to set aside for every request.
      {"limit of 1 TiB, small body", int64_t{1} << 40, std::string("abc"), true},
      {"largest limit, body over many reads", std::numeric_limits<int64_t>::max(), std::string(100000, 'v'), true},
      {"limit 40000, body of 40001 over two reads", 40000, std::string(40001, 'u'), false},
  };
  for (const auto& c : cases) {
    safe::Pool pool{platform::core::Context()};
    auto main = std::make_shared<BodyRecorder>();
    auto shadow = std::make_shared<BodyRecorder>();
    auto m = New(main, pool, c.maxBodySize);
    // At 100 percent the mirror is picked for the request, so the body alone decides whether a
    // copy is sent.
    ASSERT_TRUE(m->AddMirror(shadow, 100));
    Recorder w;
    auto r = RequestWithBody(c.body);
    RunSync(m->ServeHTTP(w, r));  // runs the copy task too: it is spawned on the same loop
    pool.Stop();
    EXPECT_EQ(w.code, 200) << c.desc;
    ASSERT_EQ(main->bodies.size(), 1u) << c.desc;
    // For a body past the limit this covers prefixedBody: the bytes already taken must come first,
    // then the unread rest, with none lost or repeated.
    EXPECT_EQ(main->bodies[0], c.body.value_or("")) << c.desc << ": the main service gets the whole body";
    ASSERT_EQ(shadow->bodies.size(), c.wantMirrored ? 1u : 0u) << c.desc;
    if (c.wantMirrored) {
      EXPECT_EQ(shadow->bodies[0], c.body.value_or("")) << c.desc;
    }
  }
}

TEST(MirrorTest, CopiesWriteIntoNoAccessLogRecord) {
  safe::Pool pool{platform::core::Context()};
  auto main = std::make_shared<BodyRecorder>();
  auto shadow = std::make_shared<BodyRecorder>();
  auto m = New(main, pool, -1);
  ASSERT_TRUE(m->AddMirror(shadow, 100));
  Recorder w;
  auto r = RequestWithBody("payload");
  // The record travels in the request's context. The main service's clone keeps that context,
  // while each copy starts from a root context with a null record.
  r.SetContext(middlewares::accesslog::WithLogData(r.Ctx(), std::make_shared<middlewares::accesslog::LogData>()));
  RunSync(m->ServeHTTP(w, r));
  pool.Stop();
  EXPECT_EQ(main->sawLogData, std::vector<bool>{true});
  EXPECT_EQ(shadow->sawLogData, std::vector<bool>{false});
  EXPECT_EQ(shadow->bodies, std::vector<std::string>{"payload"});
}

TEST(MirrorTest, CancelledRequestSendsNoCopy) {
  safe::Pool pool{platform::core::Context()};
  auto [ctx, cancel] = platform::core::WithCancel(platform::core::Context());
  // The client goes away while the main service answers.
  auto main = http::HandlerFunc([cancel = cancel](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    // Cancelling inside the main handler makes the context done by the time ServeHTTP checks it,
    // after the answer and before the copy task is spawned.
    cancel();
    co_await w.Write("main");
  });
  auto shadow = std::make_shared<BodyRecorder>();
  auto m = New(main, pool, -1);
  // At 50 percent request 1 is chosen (0 < 50), so the missing copy is due to the cancellation and
  // not to the share.
  ASSERT_TRUE(m->AddMirror(shadow, 50));
  Recorder w;
  auto r = RequestWithBody("x");
  r.SetContext(ctx);
  RunSync(m->ServeHTTP(w, r));
  pool.Stop();
  EXPECT_TRUE(shadow->bodies.empty());
  // The count still grew: the next request (number 2) is not chosen at 50%.
  EXPECT_TRUE(m->getActiveMirrors().empty());
}

// A body that fails after some bytes.
class BrokenBody final : public http::Body {
 public:
  // The first read succeeds with one byte and later ones report a reset, so the failure comes
  // after part of the body has been buffered.
  asio::awaitable<http::IoResult> Read(std::span<char> buffer) override {
    if (sent_) co_return http::IoResult{asio::error::connection_reset, 0};
    sent_ = true;
    buffer[0] = 'a';
    co_return http::IoResult{{}, 1};
  }

 private:
  bool sent_ = false;
};

TEST(MirrorTest, BodyReadErrorAnswers500) {
  // A negative limit takes the ReadAll path and 100 the chunked loop; both must report a read
  // error and not a body that is too large.
  for (int64_t limit : {-1, 100}) {
    safe::Pool pool{platform::core::Context()};
    auto main = std::make_shared<BodyRecorder>();
    auto shadow = std::make_shared<BodyRecorder>();
    auto m = New(main, pool, limit);
    ASSERT_TRUE(m->AddMirror(shadow, 100));
    Recorder w;
    auto r = NewServerRequest("POST", "/");
    r.body = std::make_shared<BrokenBody>();
    // Any length other than 0 makes the request count as having a body; -1 does so without
    // promising a size.
    r.content_length = -1;
    RunSync(m->ServeHTTP(w, r));
    pool.Stop();
    EXPECT_EQ(w.code, 500);
    // Only the start is compared, since the rest is the text of the read error.
    EXPECT_TRUE(w.body.starts_with("Internal Server Errorerror creating reusable request: ")) << w.body;
    // The body is buffered before the main service is called, so a read error ends the request
    // without reaching either handler.
    EXPECT_TRUE(main->bodies.empty());
    EXPECT_TRUE(shadow->bodies.empty());
  }
}

TEST(MirrorTest, BlackHoleWriter) {
  blackHoleResponseWriter w;
  w.Header().Set("X", "1");
  // Header() clears the map on each call, so this second call already drops what the line above
  // set.
  EXPECT_TRUE(w.Header().Empty());
  auto hijack = w.Hijack();
  ASSERT_FALSE(hijack);
  EXPECT_EQ(hijack.error().What(), "connection on blackHoleResponseWriter cannot be hijacked");
  auto res = RunSync(w.Write("abc"));
  // The sink reports the full length as written, so a mirror's handler sees an ordinary successful
  // write.
  EXPECT_EQ(res.n, 3u);
}

}  // namespace
}  // namespace engine::server::service::loadbalancer::mirror
