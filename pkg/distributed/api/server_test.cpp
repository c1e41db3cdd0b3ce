/*
 * Drives the features server over real gRPC connections on the local host, with the test playing
 * the controller. Servers mostly bind port 0 and are dialled through the port that Start stored,
 * so tests do not compete for a fixed one. Questions are asked by running the server's coroutine
 * on a loop of its own while a background thread answers on the stream. The remaining tests call
 * SyncIFRLimitState directly, to check the state exchange or simply to see whether a connection is
 * admitted.
 */
#include "pkg/distributed/api/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/distributed/api/features_testing.h"

namespace ombrix::distributed::api {
namespace {

namespace orch = platform::orchestration;
using testing::RunOnLoop;

// Meaningful after a successful Start; before that the port is still 0.
std::string featuresAddress(const Server& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

TEST(FeaturesServer, RateLimitRequestWithoutStreamTimesOut) {
  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New());
  ASSERT_TRUE(server.Start().has_value());
  auto start = std::chrono::steady_clock::now();
  auto got = RunOnLoop([&] { return server.RateLimitRequest("h", "a@file"); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), kRequestTimeoutText);
  // With no stream to take the question, the whole 200 ms take wait must pass. The bound is 10 ms
  // lower to leave room for timer inaccuracy.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  server.Stop();
}

// A controller's stream that answers each question with `answer(question)` after `delay`.
class featuresController {
 public:
  // The thread starts last, once client_ is in place, because it uses the stream straight away.
  featuresController(const std::string& address, std::function<std::string(const ::RateLimitRequest&)> answer,
                     std::chrono::milliseconds delay = {}, TransportCredentials creds = {}) {
    auto client = NewRateLimiterClient(address, creds);
    EXPECT_TRUE(client.has_value());
    client_ = std::move(*client);
    reader_ = std::thread([this, answer, delay] {
      ::RateLimitRequest q;
      // Blocks until a question arrives, and returns false once the stream has ended or been
      // cancelled.
      while (client_.Stream->Read(&q)) {
        // Counted before the delay, so a test can see that a question was taken even if its answer
        // comes too late. The counter is atomic because the test thread reads it meanwhile.
        questions_++;
        std::this_thread::sleep_for(delay);
        ::RateLimitResponse r;
        r.set_error(answer(q));
        if (!client_.Stream->Write(r)) break;
      }
    });
  }
  ~featuresController() {
    // Cancelling makes a blocked Read return; without it the join could wait for as long as the
    // server keeps the stream open.
    client_.Context->TryCancel();
    reader_.join();
  }
  int Questions() const { return questions_.load(); }

 private:
  RateLimiterClient client_;
  std::thread reader_;
  std::atomic<int> questions_{0};
};

TEST(FeaturesServer, RateLimitRequestGetsTheControllersAnswer) {
  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New());
  ASSERT_TRUE(server.Start().has_value());
  {
    // The inner scope ends the controller's stream and thread before the server is stopped.
    featuresController ctl(featuresAddress(server), [](const ::RateLimitRequest& q) {
      return q.source() == "blocked" ? "Request blocked by rate limiting" : "";
    });
    // The stream opens lazily: the first questions may time out while it connects.
    Result<::RateLimitResponse> got = platform::core::Failure(platform::core::Error("none"));
    // Starts from a failure so that the loop is entered. A question nobody takes costs 200 ms, so
    // 50 untaken ones give the stream about 10 s to connect.
    for (int i = 0; i < 50 && !got; ++i) got = RunOnLoop([&] { return server.RateLimitRequest("h", "a@file"); });
    ASSERT_TRUE(got.has_value()) << got.error().What();
    // An empty error inside a successful Result means the request may pass; a refusal is also a
    // successful Result, with the text in that field.
    EXPECT_EQ(got->error(), "");
    auto blocked = RunOnLoop([&] { return server.RateLimitRequest("blocked", "a@file"); });
    ASSERT_TRUE(blocked.has_value());
    EXPECT_EQ(blocked->error(), "Request blocked by rate limiting");
  }
  server.Stop();
}

TEST(FeaturesServer, LateAnswerTimesOutAndIsDropped) {
  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New());
  ASSERT_TRUE(server.Start().has_value());
  {
    // The 300 ms delay exceeds the 200 ms answer wait: a question taken at 0 is given up at 200,
    // and the answer arriving at 300 finds it no longer waiting and is dropped.
    featuresController ctl(
        featuresAddress(server), [](const ::RateLimitRequest&) { return ""; }, std::chrono::milliseconds(300));
    Result<::RateLimitResponse> got = platform::core::Failure(platform::core::Error("none"));
    // Repeats until the controller has received a question, which proves the stream is up; the
    // results themselves do not matter here.
    for (int i = 0; i < 50 && ctl.Questions() == 0; ++i) {
      got = RunOnLoop([&] { return server.RateLimitRequest("h", "a@file"); });
    }
    ASSERT_GT(ctl.Questions(), 0);
    // If the last question was given up at 200 ms, the handler is free again at 300. This one is
    // then taken after about 100 ms and runs out of its answer wait 200 ms later.
    got = RunOnLoop([&] { return server.RateLimitRequest("h", "a@file"); });
    ASSERT_FALSE(got.has_value());
    // Either wait can run out, depending on whether the handler was still busy with the
    // previous late answer.
    EXPECT_TRUE(got.error().What() == kResponseTimeoutText || got.error().What() == kRequestTimeoutText)
        << got.error().What();
  }
  server.Stop();
}

TEST(FeaturesServer, SyncIFRLimitStateAnswersChangesOrOutOfSync) {
  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New());
  ASSERT_TRUE(server.Start().has_value());
  auto client = NewClient(featuresAddress(server), {});
  ASSERT_TRUE(client.has_value());

  // Plays one controller push that reports 2 requests in flight for "a". A ClientContext serves a
  // single call, so each push makes its own.
  auto push = [&](std::int64_t version) {
    ::SyncIFRLimitStateRequest req;
    req.set_version(version);
    (*req.mutable_state())["a"].set_max_in_flight_requests(2);
    ::SyncIFRLimitStateResponse resp;
    grpc::ClientContext ctx;
    auto st = (*client)->SyncIFRLimitState(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  };
  auto first = push(1);
  EXPECT_FALSE(first.out_of_sync());
  // Acquired directly on the estimator that the server was given, as the proxy would do for a
  // passing request.
  ASSERT_EQ(est.Acquire("a", "h"), AcquireOutcome::kOK);
  auto second = push(2);
  EXPECT_FALSE(second.out_of_sync());
  // The push of 2 follows 1 without a gap, so the answer holds what changed since the first one:
  // one more request from "h".
  EXPECT_EQ(second.changes().at("a").by_sources().at("h"), 1);
  // Two ahead: a reset, answered with this proxy's own requests still in flight.
  auto jumped = push(4);
  EXPECT_TRUE(jumped.out_of_sync());
  // This request was already reported in the previous answer and nothing has changed since, so a
  // list of changes would leave it out. The reset reports the whole local count, again 1.
  EXPECT_EQ(jumped.changes().at("a").by_sources().at("h"), 1);
  EXPECT_EQ(est.Version(), 4);
  server.Stop();
}

TEST(FeaturesServer, StartOnATakenAddressFails) {
  StateEstimator est;
  Server first("127.0.0.1:0", &est, engine::log::Logger::New());
  ASSERT_TRUE(first.Start().has_value());
  // Given the first server's actual port rather than 0, so the two really collide. The bind fails
  // because port reuse is switched off in start.
  Server second(featuresAddress(first), &est, engine::log::Logger::New());
  EXPECT_FALSE(second.Start().has_value());
  first.Stop();
}

// The default address names only a port.
TEST(FeaturesServer, AnAddressWithoutAHostListensOnEveryAddress) {
  StateEstimator est;
  Server server(":0", &est, engine::log::Logger::New());
  ASSERT_TRUE(server.Start().has_value());
  EXPECT_GT(server.Port(), 0);
  auto channel = grpc::CreateChannel(featuresAddress(server), grpc::InsecureChannelCredentials());
  // Channels connect lazily, so this wait is what actually makes the connection.
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(10)));
  server.Stop();
}

TEST(FeaturesServer, MutualTLSTakesOnlyManagersOfTheCluster) {
  auto root = orch::ca::CreateRootCA();
  ASSERT_TRUE(root.has_value());
  auto proxy = testing::NodeCredentials(*root, orch::api::WORKER, "proxy1");
  auto controller = testing::NodeCredentials(*root, orch::api::MANAGER, "ctl1");
  auto other_worker = testing::NodeCredentials(*root, orch::api::WORKER, "proxy2");
  auto foreign_root = orch::ca::CreateRootCA();
  ASSERT_TRUE(foreign_root.has_value());
  auto foreign = testing::NodeCredentials(*foreign_root, orch::api::MANAGER, "ctlX");
  // Without the swap the client would itself reject the server's certificate, and the case would
  // fail without reaching the server's own check.
  foreign.ca_pem = root->cert_pem;  // trusts our CA but holds a stranger's certificate

  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New(), TransportCredentials::FromNode(proxy));
  ASSERT_TRUE(server.Start().has_value());

  struct Case {
    const char* name;
    TransportCredentials creds;
    bool ok;
  };
  // The refusals happen at different points: plain TCP and the foreign certificate fail to
  // connect, while the other proxy completes the handshake and is turned away for its role. That
  // is why just ok or not ok is compared.
  std::vector<Case> cases = {
      {"controller of the cluster", TransportCredentials::FromNode(controller), true},
      {"plain TCP", TransportCredentials::Insecure(), false},
      {"a proxy's certificate", TransportCredentials::FromNode(other_worker), false},
      {"another cluster's certificate", TransportCredentials::FromNode(foreign), false},
  };
  for (const auto& c : cases) {
    auto client = NewClient(featuresAddress(server), c.creds);
    // Making the client succeeds even with credentials the server refuses; the refusal shows up in
    // the call below.
    ASSERT_TRUE(client.has_value());
    ::SyncIFRLimitStateRequest req;
    ::SyncIFRLimitStateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    auto st = (*client)->SyncIFRLimitState(&ctx, req, &resp);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.error_message();
  }
  server.Stop();
}

// A renewed certificate is served from the renewal on, on the same port; the same one again
// restarts nothing.
TEST(FeaturesServer, RenewedCredentialsAreServedOnTheSamePort) {
  // Two separate CAs make the served certificate observable: a client that trusts one root cannot
  // connect while the server presents a certificate of the other.
  auto first_root = orch::ca::CreateRootCA();
  auto second_root = orch::ca::CreateRootCA();
  ASSERT_TRUE(first_root.has_value() && second_root.has_value());
  auto first = TransportCredentials::FromNode(testing::NodeCredentials(*first_root, orch::api::WORKER, "proxy1"));
  auto second = TransportCredentials::FromNode(testing::NodeCredentials(*second_root, orch::api::WORKER, "proxy1"));
  StateEstimator est;
  Server server("127.0.0.1:0", &est, engine::log::Logger::New(), first);
  ASSERT_TRUE(server.Start().has_value());
  const int port = server.Port();

  // Tells whether a manager of `root`'s cluster gets through, which needs both sides to accept
  // each other's certificate. The deadline bounds the call if the connection cannot be made.
  auto reaches = [&](const orch::ca::RootCA& root) {
    auto client = NewClient(featuresAddress(server),
                            TransportCredentials::FromNode(testing::NodeCredentials(root, orch::api::MANAGER, "ctl")));
    EXPECT_TRUE(client.has_value());
    ::SyncIFRLimitStateRequest req;
    ::SyncIFRLimitStateResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return (*client)->SyncIFRLimitState(&ctx, req, &resp).ok();
  };
  EXPECT_TRUE(reaches(*first_root));

  auto unchanged = server.Renew(first);
  ASSERT_TRUE(unchanged.has_value());
  // False means nothing was restarted, not that the renewal failed; a failure would be an error in
  // the Result.
  EXPECT_FALSE(*unchanged);

  auto renewed = server.Renew(second);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().What();
  EXPECT_TRUE(*renewed);
  // The server was created with port 0, so this holds because the first Start wrote the chosen
  // port into its address.
  EXPECT_EQ(server.Port(), port);
  EXPECT_TRUE(reaches(*second_root));
  // The old cluster's manager must now be shut out, which shows that the CA for checking callers
  // was replaced along with the certificate.
  EXPECT_FALSE(reaches(*first_root));
  server.Stop();
}

}  // namespace
}  // namespace ombrix::distributed::api
