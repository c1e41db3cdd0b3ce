// The distributed features server of an ingress proxy: the gRPC server of the features
// protocol. It lends the proxy's rate-limit questions to the controller's RateLimiter stream
// (Limiter) and answers the controller's in-flight pushes from the StateEstimator.
//
//   StateEstimator estimator;
//   Server server(":8484", &estimator, logger, TransportCredentials::FromNode(creds));
//   server.Start();                                        // the listen error, if any
//   auto answer = co_await server.RateLimitRequest(source, "limit@file");
//   server.Stop();
//
// With node credentials the server speaks mutual TLS and takes only callers that present a
// manager certificate of the cluster's CA; the clients below dial it the same way.
#pragma once

#include <grpcpp/server.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/pkg/log/logger.h"
#include "pkg/distributed/api/estimator.h"
#include "pkg/distributed/api/service.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/tunnel/tls.h"

namespace ombrix::distributed::api {

using platform::core::Result;
using platform::core::Status;

inline constexpr std::string_view kRequestTimeoutText = "server timed out on rate limit request";
inline constexpr std::string_view kResponseTimeoutText = "server timed out on rate limit response";

// How the features API is reached: mutual TLS with the node's cluster certificate, or (only
// where no certificate exists, such as tests) plain TCP.
struct TransportCredentials {
  std::optional<platform::orchestration::tunnel::Credentials> node = {};
  static TransportCredentials Insecure() { return {}; }
  static TransportCredentials FromNode(platform::orchestration::tunnel::Credentials creds) {
    return {std::move(creds)};
  }
};

// Asks the controller whether a request may pass.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // The controller's answer, or kRequestTimeoutText / kResponseTimeoutText when it cannot be
  // handed over or answered within 200 ms each.
  virtual asio::awaitable<Result<::RateLimitResponse>> RateLimitRequest(std::string source, std::string subject) = 0;
};

class Server final : public Limiter, private APIServer {
 public:
  Server(std::string bind_address, StateEstimator* estimator, engine::log::Logger logger,
         TransportCredentials creds = TransportCredentials::Insecure());
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The transport of the next Start (a node's credentials exist only once it has joined).
  void SetCredentials(TransportCredentials creds) { creds_ = std::move(creds); }
  // Listens and serves in the background; the only error is the listen failure.
  Status Start();
  // Stops at once: the listener and every connection close, open streams end.
  void Stop();
  // The port bound by Start (useful with port 0).
  int Port() const { return port_; }

  asio::awaitable<Result<::RateLimitResponse>> RateLimitRequest(std::string source, std::string subject) override;

  // How long each of the two waits of a rate-limit request lasts; shorter only in tests.
  void SetTimeoutForTest(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct pending;

  grpc::Status SyncIFRLimitState(grpc::ServerContext* ctx, const ::SyncIFRLimitStateRequest* req,
                                 ::SyncIFRLimitStateResponse* resp) override;
  grpc::Status RateLimiter(grpc::ServerContext* ctx, RateLimiterServerStream* stream) override;
  grpc::Status admit(const grpc::ServerContext& ctx) const;
  std::shared_ptr<pending> take(grpc::ServerContext* ctx);

  std::string bindAddress_;
  StateEstimator* stateEstimator_;
  engine::log::Logger logger_;
  TransportCredentials creds_;
  std::chrono::milliseconds timeout_{200};
  std::unique_ptr<grpc::Server> grpcSrv_;
  int port_ = 0;

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<std::shared_ptr<pending>> queue_;
  bool stopping_ = false;
};

// A proxy's answer to the controller's in-flight totals: the estimate takes them (or resets to
// them when `req` skipped a version) and the changes made since the last answer go back.
::SyncIFRLimitStateResponse AnswerSyncIFRLimitState(StateEstimator& estimator, const ::SyncIFRLimitStateRequest& req);

// A connection to a features server at `address` (host and port), made lazily: an unreachable
// peer fails the first call, not this.
Result<std::unique_ptr<APIClient>> NewClient(const std::string& address, const TransportCredentials& creds);

// The controller's end of a RateLimiter stream and what it needs kept alive; cancel it through
// Context.TryCancel().
struct RateLimiterClient {
  std::unique_ptr<grpc::ClientContext> Context;
  std::unique_ptr<APIClient> Client;
  std::unique_ptr<RateLimiterClientStream> Stream;
};
Result<RateLimiterClient> NewRateLimiterClient(const std::string& address, const TransportCredentials& creds);

}  // namespace ombrix::distributed::api
