/*
 * Runs the gRPC side of the features protocol for a proxy and builds the controller's clients for
 * it. Questions start in a coroutine, wait in one of two Offers queues, and leave on the gRPC
 * thread that serves a controller's stream; the answer comes back the same way. In-flight pushes
 * are plain calls answered from the shared StateEstimator. Each RPC passes admit before it touches
 * the queues or the estimator. The public lifecycle methods take lifecycleMu_ and delegate to
 * start and stop, which expect it to be held.
 */
#include "pkg/distributed/api/server.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "pkg/distributed/api/offers.h"
#include "platform/orchestration/ca/ca.h"

namespace ombrix::distributed::api {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
namespace tunnel = platform::orchestration::tunnel;

// The estimator is borrowed and must outlive the server, since handlers use it until Stop has
// returned. The queues are made here because the header only forward-declares Offers.
Server::Server(std::string bind_address, StateEstimator* estimator, engine::log::Logger logger,
               TransportCredentials creds)
    : bindAddress_(std::move(bind_address)),
      stateEstimator_(estimator),
      logger_(std::move(logger)),
      creds_(std::move(creds)),
      rateLimits_(std::make_unique<Offers<::RateLimitRequest, ::RateLimitResponse>>()),
      restConfigs_(std::make_unique<Offers<::RESTConfigurationRequest, ::RESTConfigurationResponse>>()) {}

// Defined where Offers is a complete type, which the unique_ptr members need. Stopping first ends
// the handler threads before the members they use are destroyed.
Server::~Server() { Stop(); }

Status Server::Start() {
  std::lock_guard lock(lifecycleMu_);
  return start();
}

void Server::Stop() {
  std::lock_guard lock(lifecycleMu_);
  stop();
}

// Credentials are compared by their PEM text, so an equal set leaves open streams alone.
Result<bool> Server::Renew(TransportCredentials creds) {
  std::lock_guard lock(lifecycleMu_);
  auto same = [](const TransportCredentials& a, const TransportCredentials& b) {
    // With either side lacking node credentials, the two match just when both lack them.
    if (!a.node || !b.node) return a.node.has_value() == b.node.has_value();
    return a.node->cert_pem == b.node->cert_pem && a.node->key_pem == b.node->key_pem &&
           a.node->ca_pem == b.node->ca_pem;
  };
  if (same(creds_, creds)) return false;
  creds_ = std::move(creds);
  // A stopped server keeps the new credentials for its next Start.
  if (!grpcSrv_) return false;
  // The old listener must release the port before start binds it again, as port sharing is turned
  // off. Both steps run under the one lock taken above; the public Stop and Start would lock the
  // non-recursive mutex a second time.
  stop();
  // On this path the server stays stopped, with the new credentials already stored.
  if (auto st = start(); !st) return Failure(st.error());
  return true;
}

Status Server::start() {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (creds_.node) {
    // The handshake itself demands a client certificate that chains to the cluster CA; the role in
    // it is checked later, by admit.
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
  // gRPC wants a host: an address without one (":8484", the default) listens on every address.
  builder.AddListeningPort(bindAddress_.starts_with(':') ? "[::]" + bindAddress_ : bindAddress_, credentials, &port_);
  // APIServer is a private base, so this conversion is possible inside the class but not for its
  // callers.
  builder.RegisterService(static_cast<APIServer*>(this));
  // The listener is bound here, and this is when port_ gets its value; it stays 0 if binding
  // fails.
  auto server = builder.BuildAndStart();
  if (!server || port_ == 0) return Failf("listen tcp {}: address unavailable or already in use", bindAddress_);
  // A restart keeps the port a ":0" address was given.
  if (bindAddress_.ends_with(":0"))
    bindAddress_ = bindAddress_.substr(0, bindAddress_.size() - 1) + std::to_string(port_);
  // After a stop the queues refuse to hand out questions; without these calls the stream handlers
  // of a restarted server would return at once.
  rateLimits_->Start();
  restConfigs_->Start();
  grpcSrv_ = std::move(server);
  return {};
}

// The queues stop first so that handlers idling in them wake immediately instead of at their next
// 50 ms check. Calling this on a stopped server does nothing more, which lets the destructor
// follow an explicit Stop.
void Server::stop() {
  rateLimits_->Stop();
  restConfigs_->Stop();
  if (!grpcSrv_) return;
  // A deadline of now gives open calls no grace: they are cancelled, and a handler blocked on its
  // stream sees the read or write fail.
  grpcSrv_->Shutdown(std::chrono::system_clock::now());
  grpcSrv_->Wait();
  grpcSrv_.reset();
}

// A valid certificate is not enough, because workers of the same cluster hold one too; the caller
// must have the manager role. Without node credentials every caller is admitted.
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
  // Reset must come before the local counts are read, so that they are reported against the new
  // state. In the normal case below, just the changes go back.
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

// Occupies a gRPC thread for as long as the stream lasts. Streams open at the same time draw from
// one queue, and a question goes to one of them.
grpc::Status Server::RateLimiter(grpc::ServerContext* ctx, RateLimiterServerStream* stream) {
  if (auto st = admit(*ctx); !st.ok()) return st;
  return rateLimits_->Serve(ctx, stream, logger_,
                            {.send = "unable to send rate limit request",
                             .sendLog = "unable to send rate limit request",
                             .receive = "unable to receive rate limit response",
                             .receiveLog = "unable to receive rate limit request"},
                            [](const Error& err) {
                              ::RateLimitResponse failed;
                              // A broken stream reaches the asker as a response with its error
                              // field set, whereas a timeout reaches it as a failed Result.
                              failed.set_error(err.What());
                              return failed;
                            });
}

grpc::Status Server::RESTProvider(grpc::ServerContext* ctx, RESTProviderServerStream* stream) {
  if (auto st = admit(*ctx); !st.ok()) return st;
  return restConfigs_->Serve(ctx, stream, logger_,
                             {.send = "unable to send REST configuration",
                              .sendLog = "unable to forward REST configuration",
                              .receive = "unable to receive REST configuration answer",
                              .receiveLog = "unable to forward REST configuration"},
                             [](const Error& err) {
                               ::RESTConfigurationResponse failed;
                               // The asker gets a successful Result carrying this status, so it
                               // has to look at the status as well as at the Result.
                               failed.set_status(503);
                               failed.set_error(err.What());
                               return failed;
                             });
}

asio::awaitable<Result<::RateLimitResponse>> Server::RateLimitRequest(std::string source, std::string subject) {
  ::RateLimitRequest question;
  question.set_source(std::move(source));
  question.set_subject(std::move(subject));
  // Ask is lazy: nothing is queued until the returned awaitable is awaited. The two waits follow
  // each other, so with the default 200 ms an answer can take up to about 400 ms. The texts are
  // held as views, which is fine for these constants.
  return rateLimits_->Ask(std::move(question), {.take = timeout_, .answer = timeout_}, kRequestTimeoutText,
                          kResponseTimeoutText);
}

asio::awaitable<Result<::RESTConfigurationResponse>> Server::ForwardRESTConfiguration(std::string configuration) {
  ::RESTConfigurationRequest question;
  question.set_configuration(std::move(configuration));
  // By default up to 10 s to be taken and then 30 s to be answered, so a caller may wait about 40
  // s.
  return restConfigs_->Ask(std::move(question), {.take = restTakeTimeout_, .answer = restAnswerTimeout_},
                           kRESTNotTakenText, kRESTNotAnsweredText);
}

namespace {

// Also writes the expected server name into `args`, so it has to run before the channel is
// created, and the same `args` must go to that channel.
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

Result<RESTProviderClient> NewRESTProviderClient(const std::string& address, const TransportCredentials& creds) {
  auto client = NewClient(address, creds);
  if (!client) return Failf("unable to create REST provider client: {}", client.error().What());
  RESTProviderClient out;
  out.Client = std::move(*client);
  // The stream refers to this context by pointer; holding it on the heap keeps its address stable
  // when the struct is moved out to the caller.
  out.Context = std::make_unique<grpc::ClientContext>();
  out.Stream = out.Client->RESTProvider(out.Context.get());
  if (!out.Stream) return Failf("unable to open the REST provider stream to {}", address);
  return out;
}

Result<RateLimiterClient> NewRateLimiterClient(const std::string& address, const TransportCredentials& creds) {
  auto client = NewClient(address, creds);
  if (!client) return Failf("unable to create rate limiter client: {}", client.error().What());
  // Members are destroyed in reverse order of declaration, so the stream goes before the client
  // and the context it was opened with.
  RateLimiterClient out;
  out.Client = std::move(*client);
  out.Context = std::make_unique<grpc::ClientContext>();
  out.Stream = out.Client->RateLimiter(out.Context.get());
  if (!out.Stream) return Failf("unable to open the rate limiter stream to {}", address);
  return out;
}

}  // namespace ombrix::distributed::api
