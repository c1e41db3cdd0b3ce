/*
 * Tests how the ACME provider answers challenges, both tokens over HTTP and certificates for
 * TLS-ALPN. The fixture shares one LocalChallengeStore with the provider, so what a test stores is
 * what the provider's lookups find. Requests that are no challenge must reach the recording
 * handler behind it. Two tests depend on the back-off of the token lookup: one for a late token,
 * one for the limit on waiting lookups.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "engine/pkg/provider/acme/provider.h"
#include "platform/acmeclient/crypto.h"

namespace engine::provider::acme {
namespace {

namespace testutil = middlewares::testutil;
using platform::core::Context;

class AcmeChallengeTest : public ::testing::Test {
 protected:
  // The store is created by its member initializer before this body runs, so the provider and the
  // tests hold the same object.
  AcmeChallengeTest() {
    Configuration c;
    c.SetDefaults();
    c.HTTPChallenge = config::static_::ACMEHTTPChallenge{.EntryPoint = "web"};
    provider_ = std::make_shared<Provider>(c, "le", std::make_shared<MemoryStore>(), store_);
    next_ = std::make_shared<testutil::RecordingHandler>();
    handler_ = provider_->CreateHandler(next_);
  }

  std::shared_ptr<LocalChallengeStore> store_ = std::make_shared<LocalChallengeStore>();
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<testutil::RecordingHandler> next_;
  platform::http::HandlerPtr handler_;
};

TEST_F(AcmeChallengeTest, HandlerAnswersStoredTokensAndPassesTheRestOn) {
  ASSERT_TRUE(store_->SetHTTPChallengeToken("tok", "a.example.com", "tok.thumb"));
  // A token with an empty value is known to the store but has nothing to answer with; the handler
  // replies 404 itself and does not pass the request on.
  ASSERT_TRUE(store_->SetHTTPChallengeToken("blank", "a.example.com", ""));
  struct Case {
    std::string name, method, target, host;
    int code;
    std::string body;
    bool next;
  };
  const Case cases[] = {
      {"known token, host with port", "GET", "/.well-known/acme-challenge/tok", "a.example.com:80", 200, "tok.thumb",
       false},
      {"known token, host without port", "GET", "/.well-known/acme-challenge/tok", "a.example.com", 200, "tok.thumb",
       false},
      {"stored empty value", "GET", "/.well-known/acme-challenge/blank", "a.example.com", 404, "", false},
      {"another method", "POST", "/.well-known/acme-challenge/tok", "a.example.com", 200, "next", true},
      {"more segments", "GET", "/.well-known/acme-challenge/tok/x", "a.example.com", 200, "next", true},
      {"another path", "GET", "/index.html", "a.example.com", 200, "next", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recording handler is shared by all cases, so each one checks the difference and not the
    // total.
    const int before = next_->calls;
    testutil::Recorder w;
    auto r = testutil::NewServerRequest(c.method, c.target, c.host);
    testutil::RunSync(handler_->ServeHTTP(w, r));
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(next_->calls - before, c.next ? 1 : 0);
  }
}

TEST_F(AcmeChallengeTest, TokenThatArrivesLateIsFoundByTheRetries) {
  std::thread writer([&] {
    // The first look misses. The first retry comes after 250 to 750 ms, so it may still be too
    // early for a token stored at 300 ms; the second retry then finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)store_->SetHTTPChallengeToken("late", "a.example.com", "late.thumb");
  });
  testutil::Recorder w;
  auto r = testutil::NewServerRequest("GET", "/.well-known/acme-challenge/late", "a.example.com");
  testutil::RunSync(handler_->ServeHTTP(w, r));
  // The thread must be joined before it goes out of scope, or the program terminates.
  writer.join();
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "late.thumb");
}

TEST_F(AcmeChallengeTest, UnknownTokensBeyondTheWaitingOnesAreAnsweredAtOnce) {
  // Sixteen lookups wait for tokens that never come, until their clients go away; one more
  // is answered 404 while they still wait.
  asio::io_context io;
  auto [clientCtx, hangUp] = platform::core::WithCancel(Context());
  constexpr int kWaiting = 16;
  int waitingDone = 0;
  int extraCode = 0;
  int waitingDoneWhenExtraEnded = -1;
  std::vector<std::unique_ptr<testutil::Recorder>> writers;
  std::vector<platform::http::Request> requests;
  requests.reserve(kWaiting + 1);
  // Both vectors are filled completely before the coroutines take references into them, as growth
  // would move the requests.
  for (int i = 0; i <= kWaiting; ++i) {
    writers.push_back(std::make_unique<testutil::Recorder>());
    requests.push_back(
        testutil::NewServerRequest("GET", "/.well-known/acme-challenge/none" + std::to_string(i), "a.example.com"));
    // Only the sixteen waiting requests hang on clientCtx. The extra one does not, so hanging up
    // can't be what ends it.
    if (i < kWaiting) requests.back().SetContext(clientCtx);
  }
  // The waiting lookups are spawned first and one thread runs the io_context, so each takes its
  // slot and goes to sleep before the extra request starts. That one finds 16 lookups ahead of it
  // and gets a single look.
  for (int i = 0; i < kWaiting; ++i) {
    // The index is captured by value because the coroutine runs only after the loop has moved on.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await handler_->ServeHTTP(*writers[i], requests[i]);
          ++waitingDone;
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&, hangUp = hangUp]() -> asio::awaitable<void> {
        co_await handler_->ServeHTTP(*writers[kWaiting], requests[kWaiting]);
        // The results are noted before hangUp, which lets the others finish and would change
        // waitingDone.
        extraCode = writers[kWaiting]->code;
        waitingDoneWhenExtraEnded = waitingDone;
        // Without this the sixteen would go on retrying for up to a minute and io.run would not
        // return until then.
        hangUp();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(extraCode, 404);
  EXPECT_EQ(waitingDoneWhenExtraEnded, 0);
  EXPECT_EQ(waitingDone, kWaiting);
  // A lookup ended by its client yields no token and is answered 404, like one that ran out of
  // time.
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(writers[i]->code, 404);
}

TEST_F(AcmeChallengeTest, TLSALPNCertificateComesFromTheStore) {
  auto pair = platform::acmeclient::TLSALPN01ChallengeCert("a.example.com", "tok.thumb");
  ASSERT_TRUE(pair);
  ASSERT_TRUE(store_->AddTLSChallenge("a.example.com",
                                      Certificate{.Domain = types::Domain{.Main = "TEMP-a.example.com", .SANs = {}},
                                                  .Certificate = pair->certificate,
                                                  .Key = pair->key}));
  auto found = provider_->GetTLSALPNCertificate("a.example.com");
  ASSERT_TRUE(found) << found.error().What();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Leaf().PEM(), pair->certificate);
  // A domain without a challenge certificate is no error: the result succeeds and holds an empty
  // certificate.
  auto none = provider_->GetTLSALPNCertificate("b.example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The store accepts the junk unchecked; the failure comes only when the provider loads the pair.
  ASSERT_TRUE(
      store_->AddTLSChallenge("bad.example.com", Certificate{.Domain = {}, .Certificate = "junk", .Key = "junk"}));
  EXPECT_FALSE(provider_->GetTLSALPNCertificate("bad.example.com")) << "a broken certificate fails the handshake";
}

}  // namespace
}  // namespace engine::provider::acme
