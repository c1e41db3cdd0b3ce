#include "platform/orchestration/tunnel/tls.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <climits>

namespace platform::orchestration::tunnel {

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // Reconnect quickly after a peer comes back: managers restart in place. (The minimum
  // back-off is also the connect timeout, so it keeps its default.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

void KeepGrpcInitialized() {
  static const bool initialized = [] {
    grpc_init();
    return true;
  }();
  (void)initialized;
}

std::shared_ptr<grpc::Channel> DialManager(const std::string& address, const Credentials& creds) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = creds.ca_pem;
  o.pem_cert_chain = creds.cert_pem;
  o.pem_private_key = creds.key_pem;
  auto args = ChannelArgs();
  // Managers are dialled by address; their certificates name the role, not the address.
  args.SetSslTargetNameOverride(std::string(ca::kManagerName));
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(o), args);
}

std::shared_ptr<grpc::Channel> DialUnverified(const std::string& address) {
  grpc::experimental::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::CreateCustomChannel(address, grpc::experimental::TlsCredentials(o), ChannelArgs());
}

std::shared_ptr<grpc::ServerCredentials> PeerServerCredentials(const Credentials& creds) {
  grpc::SslServerCredentialsOptions o(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  o.pem_root_certs = creds.ca_pem;
  o.pem_key_cert_pairs.push_back({creds.key_pem, creds.cert_pem});
  return grpc::SslServerCredentials(o);
}

std::shared_ptr<grpc::ServerCredentials> LocalServerCredentials(const Credentials& creds) {
  grpc::SslServerCredentialsOptions o(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  o.pem_key_cert_pairs.push_back({creds.key_pem, creds.cert_pem});
  return grpc::SslServerCredentials(o);
}

core::Result<ca::Identity> PeerIdentity(const grpc::ServerContext& ctx) {
  auto auth = ctx.auth_context();
  if (!auth || !auth->IsPeerAuthenticated()) return core::Failf("no client certificate");
  auto pem = auth->FindPropertyValues("x509_pem_cert");
  if (pem.empty()) return core::Failf("no client certificate");
  return ca::ParseIdentity(std::string_view(pem.front().data(), pem.front().size()));
}

grpc::Status RequireManager(const grpc::ServerContext& ctx) {
  auto who = PeerIdentity(ctx);
  if (!who) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, who.error().What());
  if (who->role != api::MANAGER) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        fmt::format("node {} is not a manager", who->node_id));
  }
  return grpc::Status::OK;
}

}  // namespace platform::orchestration::tunnel
