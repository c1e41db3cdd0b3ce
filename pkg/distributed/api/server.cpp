#include "pkg/distributed/api/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <boost/asio/redirect_error.hpp>

#include "platform/orchestration/ca/ca.h"

namespace ombrix::distributed::api {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
namespace tunnel = platform::orchestration::tunnel;

// One rate-limit question between the asking request and the stream handler that takes it.
// The asker gives up after its waits; the handler then drops the answer.
struct Server::pending {
  enum class Phase { kOffered, kTaken, kAnswered, kGivenUp };

  ::RateLimitRequest message;
  std::mutex mu;  // guards phase and answer
  Phase phase = Phase::kOffered;
  ::RateLimitResponse answer;
  std::shared_ptr<asio::steady_timer> timer;

  // Wakes the asker, on its own executor.
  void wake() {
    asio::post(timer->get_executor(), [t = timer] { t->cancel(); });
  }
  void deliver(::RateLimitResponse resp) {
    std::lock_guard lock(mu);
    if (phase != Phase::kTaken) return;
    answer = std::move(resp);
    phase = Phase::kAnswered;
    wake();
  }
};

Server::Server(std::string bind_address, StateEstimator* estimator, engine::log::Logger logger,
               TransportCredentials creds)
    : bindAddress_(std::move(bind_address)),
      stateEstimator_(estimator),
      logger_(std::move(logger)),
      creds_(std::move(creds)) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (creds_.node) {
    grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    o.pem_root_certs = creds_.node->ca_pem;
    o.pem_key_cert_pairs.push_back({creds_.node->key_pem, creds_.node->cert_pem});
    credentials = grpc::SslServerCredentials(o);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  // A second server on a taken address must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(bindAddress_, credentials, &port_);
  builder.RegisterService(static_cast<APIServer*>(this));
  auto server = builder.BuildAndStart();
  if (!server || port_ == 0) return Failf("listen tcp {}: address unavailable or already in use", bindAddress_);
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  grpcSrv_ = std::move(server);
  return {};
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (!grpcSrv_) return;
  grpcSrv_->Shutdown(std::chrono::system_clock::now());
  grpcSrv_->Wait();
  grpcSrv_.reset();
}

grpc::Status Server::admit(const grpc::ServerContext& ctx) const {
  if (!creds_.node) return grpc::Status::OK;
  return tunnel::RequireManager(ctx);
}

grpc::Status Server::SyncIFRLimitState(grpc::ServerContext* ctx, const ::SyncIFRLimitStateRequest* req,
                                       ::SyncIFRLimitStateResponse* resp) {
  if (auto st = admit(*ctx); !st.ok()) return st;
  *resp = AnswerSyncIFRLimitState(*stateEstimator_, *req);
  return grpc::Status::OK;
}

::SyncIFRLimitStateResponse AnswerSyncIFRLimitState(StateEstimator& estimator, const ::SyncIFRLimitStateRequest& req) {
  ::SyncIFRLimitStateResponse resp;
  StateMap state(req.state().begin(), req.state().end());
  if (estimator.IsOutOfSync(req.version())) {
    estimator.Reset(std::move(state), req.version());
    // The controller forgets what it held for this proxy; the requests still in flight here
    // are reported whole so they keep counting.
    for (auto& [name, counts] : estimator.LocalCounts()) (*resp.mutable_changes())[name] = std::move(counts);
    resp.set_out_of_sync(true);
    return resp;
  }
  for (auto& [name, changes] : estimator.Sync(std::move(state), req.version())) {
    (*resp.mutable_changes())[name] = std::move(changes);
  }
  return resp;
}

std::shared_ptr<Server::pending> Server::take(grpc::ServerContext* ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_ || ctx->IsCancelled()) return nullptr;
    if (queue_.empty()) {
      // The stream's end is noticed here too: a controller that went away stops taking
      // questions it could not answer.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    auto p = std::move(queue_.front());
    queue_.pop_front();
    std::lock_guard plock(p->mu);
    if (p->phase != pending::Phase::kOffered) continue;
    p->phase = pending::Phase::kTaken;
    p->wake();
    return p;
  }
}

grpc::Status Server::RateLimiter(grpc::ServerContext* ctx, RateLimiterServerStream* stream) {
  if (auto st = admit(*ctx); !st.ok()) return st;
  for (;;) {
    auto p = take(ctx);
    if (!p) return grpc::Status::OK;
    if (!stream->Write(p->message)) {
      Error err("unable to send rate limit request: stream closed");
      logger_.WithError(err).Error("unable to send rate limit request");
      ::RateLimitResponse failed;
      failed.set_error(err.What());
      p->deliver(std::move(failed));
      return {grpc::StatusCode::UNAVAILABLE, err.What()};
    }
    ::RateLimitResponse resp;
    if (!stream->Read(&resp)) {
      Error err("unable to receive rate limit response: stream closed");
      logger_.WithError(err).Error("unable to receive rate limit request");
      ::RateLimitResponse failed;
      failed.set_error(err.What());
      p->deliver(std::move(failed));
      return {grpc::StatusCode::UNAVAILABLE, err.What()};
    }
    p->deliver(std::move(resp));
  }
}

asio::awaitable<Result<::RateLimitResponse>> Server::RateLimitRequest(std::string source, std::string subject) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<pending>();
  p->message.set_source(std::move(source));
  p->message.set_subject(std::move(subject));
  p->timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(p);
  }
  cv_.notify_one();

  auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool taken = false;
  for (;;) {
    {
      std::lock_guard lock(p->mu);
      if (p->phase == pending::Phase::kAnswered) {
        p->timer.reset();
        co_return p->answer;
      }
      if (p->phase == pending::Phase::kTaken && !taken) {
        taken = true;
        deadline = std::chrono::steady_clock::now() + timeout_;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      std::lock_guard qlock(mu_);
      std::lock_guard lock(p->mu);
      if (p->phase == pending::Phase::kAnswered) {
        p->timer.reset();
        co_return p->answer;
      }
      bool offered = p->phase == pending::Phase::kOffered;
      p->phase = pending::Phase::kGivenUp;
      if (offered) std::erase(queue_, p);
      // A late answer may keep the record past the loop; the timer must not outlive it.
      p->timer.reset();
      co_return Failure(Error(std::string(offered ? kRequestTimeoutText : kResponseTimeoutText)));
    }
    p->timer->expires_at(deadline);
    boost::system::error_code ec;
    co_await p->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

namespace {

std::shared_ptr<grpc::ChannelCredentials> channelCredentials(const TransportCredentials& creds,
                                                             grpc::ChannelArguments& args) {
  if (!creds.node) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = creds.node->ca_pem;
  o.pem_cert_chain = creds.node->cert_pem;
  o.pem_private_key = creds.node->key_pem;
  // Proxies are dialled by address; their certificates name the worker role.
  args.SetSslTargetNameOverride(std::string(platform::orchestration::ca::kWorkerName));
  return grpc::SslCredentials(o);
}

}  // namespace

Result<std::unique_ptr<APIClient>> NewClient(const std::string& address, const TransportCredentials& creds) {
  grpc::ChannelArguments args;
  auto credentials = channelCredentials(creds, args);
  auto channel = grpc::CreateCustomChannel(address, credentials, args);
  if (!channel) return Failf("unable to dial {}", address);
  return NewAPIClient(std::move(channel));
}

Result<RateLimiterClient> NewRateLimiterClient(const std::string& address, const TransportCredentials& creds) {
  auto client = NewClient(address, creds);
  if (!client) return Failf("unable to create rate limiter client: {}", client.error().What());
  RateLimiterClient out;
  out.Client = std::move(*client);
  out.Context = std::make_unique<grpc::ClientContext>();
  out.Stream = out.Client->RateLimiter(out.Context.get());
  if (!out.Stream) return Failf("unable to open the rate limiter stream to {}", address);
  return out;
}

}  // namespace ombrix::distributed::api
