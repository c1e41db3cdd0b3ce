// The distributed features server of an ingress proxy: the gRPC server of the features
// protocol. It lends the proxy's rate-limit questions to the controller's RateLimiter stream
// (Limiter), hands the configurations put to the proxy's REST provider to the controller's
// RESTProvider stream (RESTForwarder), and answers the controller's in-flight pushes from the
// StateEstimator.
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

#include <chrono>
#include <cstdint>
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
inline constexpr std::string_view kRESTNotTakenText = "no controller running the REST provider is connected";
inline constexpr std::string_view kRESTNotAnsweredText = "the controller did not answer the REST configuration in time";

template <class Req, class Resp>
class Offers;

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

// Hands a configuration put to this proxy's REST provider to the controller that runs the
// providers.
class RESTForwarder {
 public:
  virtual ~RESTForwarder() = default;
  // The controller's answer (status 200 when its REST provider took the configuration), or
  // kRESTNotTakenText / kRESTNotAnsweredText when no controller took or answered it in time.
  virtual asio::awaitable<Result<::RESTConfigurationResponse>> ForwardRESTConfiguration(std::string configuration) = 0;
};

class Server final : public Limiter, public RESTForwarder, private APIServer {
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
  // Serves with `creds` from now on. A node's certificate is renewed before it expires, and
  // the server presents the one it started with until it restarts: a changed certificate
  // restarts a running server on the same port (its streams end; the controller opens new
  // ones at its next tick). Returns whether it restarted; the error is the new listen failure.
  Result<bool> Renew(TransportCredentials creds);
  // The port bound by Start (useful with port 0).
  int Port() const { return port_; }

  asio::awaitable<Result<::RateLimitResponse>> RateLimitRequest(std::string source, std::string subject) override;
  asio::awaitable<Result<::RESTConfigurationResponse>> ForwardRESTConfiguration(std::string configuration) override;

  // How long each of the two waits of a rate-limit request lasts; shorter only in tests.
  void SetTimeoutForTest(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // How long a REST configuration waits for a controller's stream, and then for its answer.
  void SetRESTTimeouts(std::chrono::milliseconds take, std::chrono::milliseconds answer) {
    restTakeTimeout_ = take;
    restAnswerTimeout_ = answer;
  }

 private:
  grpc::Status SyncIFRLimitState(grpc::ServerContext* ctx, const ::SyncIFRLimitStateRequest* req,
                                 ::SyncIFRLimitStateResponse* resp) override;
  grpc::Status RateLimiter(grpc::ServerContext* ctx, RateLimiterServerStream* stream) override;
  grpc::Status RESTProvider(grpc::ServerContext* ctx, RESTProviderServerStream* stream) override;
  grpc::Status admit(const grpc::ServerContext& ctx) const;
  Status start();  // under lifecycleMu_
  void stop();     // under lifecycleMu_

  std::string bindAddress_;
  StateEstimator* stateEstimator_;
  engine::log::Logger logger_;
  TransportCredentials creds_;
  std::chrono::milliseconds timeout_{200};
  // A controller opens its streams to a proxy every few seconds, and its provider's queue may
  // be full for a while: a PUT waits longer than a rate-limit question.
  std::chrono::milliseconds restTakeTimeout_{10000};
  std::chrono::milliseconds restAnswerTimeout_{30000};
  std::mutex lifecycleMu_;  // serialises Start, Stop and Renew
  std::unique_ptr<grpc::Server> grpcSrv_;
  int port_ = 0;

  std::unique_ptr<Offers<::RateLimitRequest, ::RateLimitResponse>> rateLimits_;
  std::unique_ptr<Offers<::RESTConfigurationRequest, ::RESTConfigurationResponse>> restConfigs_;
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

// The controller's end of a RESTProvider stream.
struct RESTProviderClient {
  std::unique_ptr<grpc::ClientContext> Context;
  std::unique_ptr<APIClient> Client;
  std::unique_ptr<RESTProviderClientStream> Stream;
};
Result<RESTProviderClient> NewRESTProviderClient(const std::string& address, const TransportCredentials& creds);

}  // namespace ombrix::distributed::api
