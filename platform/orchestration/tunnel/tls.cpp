/*
 * Turns PEM credentials into gRPC channels and server credentials, and reads the caller's identity
 * back out of a verified connection. The plain builders fix the certificate at creation, while
 * ServingIdentity keeps it in memory files that gRPC's file watcher rereads through /proc/self/fd.
 * Replace swaps the file behind an unchanged descriptor number, so credentials already given to a
 * server pick up the new pair without being rebuilt.
 */
#include "platform/orchestration/tunnel/tls.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform::orchestration::tunnel {
namespace {

// gRPC is never shut down (see KeepGrpcInitialized), so its threads still use OpenSSL, or are
// leaving it, while the process exits; OpenSSL's exit handler freeing its state under them
// crashed processes at exit. The system takes the memory back anyway. Only OpenSSL's first
// initialisation decides this, hence a static initialiser.
[[maybe_unused]] const bool kOpenSSLKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // Reconnect quickly after a peer comes back: managers restart in place. (The minimum
  // back-off is also the connect timeout, so it keeps its default.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  // Retry delays grow from 100 ms but stop at one second, where gRPC's default cap is two minutes,
  // so a manager that was down for long is still retried soon after it returns.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  return args;
}

void KeepGrpcInitialized() {
  // A function-local static runs its initialiser once even with concurrent callers, so repeated
  // calls add a single grpc_init, which no grpc_shutdown balances.
  static const bool initialized = [] {
    grpc_init();
    return true;
  }();
  (void)initialized;
}

std::shared_ptr<grpc::Channel> DialManager(const std::string& address, const Credentials& creds) {
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = creds.ca_pem;
  // With an empty key gRPC presents no client certificate, which is how a node that has none yet
  // can still dial.
  o.pem_cert_chain = creds.cert_pem;
  o.pem_private_key = creds.key_pem;
  auto args = ChannelArgs();
  // Managers are dialled by address; their certificates name the role, not the address.
  args.SetSslTargetNameOverride(std::string(ca::kManagerName));
  return grpc::CreateCustomChannel(address, grpc::SslCredentials(o), args);
}

std::shared_ptr<grpc::Channel> DialUnverified(const std::string& address) {
  grpc::experimental::TlsChannelCredentialsOptions o;
  // Chain verification, the per-call host check and the verifier are separate settings, and all
  // three have to be relaxed for a server whose CA is not known yet.
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::CreateCustomChannel(address, grpc::experimental::TlsCredentials(o), ChannelArgs());
}

std::shared_ptr<grpc::ServerCredentials> PeerServerCredentials(const Credentials& creds) {
  // This mode requests a certificate without requiring one, so the handshake also succeeds for a
  // caller that has none. Handlers must therefore check the caller themselves, through
  // PeerIdentity or RequireManager.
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
  // A connection without a verified client certificate reaches this point as unauthenticated, so
  // it is an ordinary failure here and RequireManager turns it into UNAUTHENTICATED.
  if (!auth || !auth->IsPeerAuthenticated()) return core::Failf("no client certificate");
  auto pem = auth->FindPropertyValues("x509_pem_cert");
  if (pem.empty()) return core::Failf("no client certificate");
  return ca::ParseIdentity(std::string_view(pem.front().data(), pem.front().size()));
}

grpc::Status RequireManager(const grpc::ServerContext& ctx) {
  auto who = PeerIdentity(ctx);
  if (!who) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, who.error().What());
  if (who->role != api::MANAGER) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, fmt::format("node {} is not a manager", who->node_id));
  }
  return grpc::Status::OK;
}

namespace {

// An anonymous memory file holding `data`; -1 with errno set on failure.
int MemoryFile(std::string_view data) {
  // Close-on-exec keeps the descriptor, and with it the private key, out of programs this process
  // starts.
  int fd = ::memfd_create("ombrix-identity", MFD_CLOEXEC);
  if (fd < 0) return -1;
  // A write may take only part of the data: if 1000 of 3000 bytes go in, the next round starts at
  // offset 1000. Empty data skips the loop and gives an empty file.
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      // Closing can overwrite errno, which the callers put in their error message.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

struct ServingIdentity::Impl {
  std::mutex mu;
  int pair_fd = -1;  // the key and certificate, one after the other
  int ca_fd = -1;
  std::shared_ptr<grpc::experimental::FileWatcherCertificateProvider> provider;

  ~Impl() {
    // The watcher's paths are good only while the descriptors are open, so the provider is let go
    // before they are closed.
    provider.reset();
    if (pair_fd >= 0) ::close(pair_fd);
    if (ca_fd >= 0) ::close(ca_fd);
  }
  // Opening this path resolves the descriptor number each time and starts reading at offset 0,
  // although the descriptor itself was left at the end by writing. That is why a reread after
  // Replace finds the new file from its beginning.
  static std::string Path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }
  std::shared_ptr<grpc::ServerCredentials> Credentials(grpc_ssl_client_certificate_request_type request) const {
    grpc::experimental::TlsServerCredentialsOptions o(provider);
    o.watch_identity_key_cert_pairs();
    // Roots serve only to check client certificates, so they are not watched when none is
    // requested.
    if (request != GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE) o.watch_root_certs();
    o.set_cert_request_type(request);
    return grpc::experimental::TlsServerCredentials(o);
  }
};

core::Result<std::unique_ptr<ServingIdentity>> ServingIdentity::New(const tunnel::Credentials& creds,
                                                                    std::chrono::seconds refresh) {
  auto impl = std::make_unique<Impl>();
  impl->pair_fd = MemoryFile(creds.key_pem + creds.cert_pem);
  impl->ca_fd = MemoryFile(creds.ca_pem);
  // If only one of the two files was made, the Impl destructor closes it on this return.
  if (impl->pair_fd < 0 || impl->ca_fd < 0) {
    return core::Failf("unable to hold the node's identity in memory: {}", std::strerror(errno));
  }
  // The same path is given for the key and the certificate, since PEM blocks are labelled and each
  // reader picks out its own. The interval is at least one second: 0 becomes 1, and a negative
  // count would otherwise turn into a huge unsigned value.
  impl->provider = std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
      Impl::Path(impl->pair_fd), Impl::Path(impl->pair_fd), Impl::Path(impl->ca_fd),
      static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, refresh.count())));
  return std::unique_ptr<ServingIdentity>(new ServingIdentity(std::move(impl)));
}

ServingIdentity::ServingIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServingIdentity::~ServingIdentity() = default;

core::Status ServingIdentity::Replace(const tunnel::Credentials& creds) {
  // The new file is complete before the descriptor is touched, so a failure here leaves the old
  // pair in service. Only the key and certificate are taken from creds; the CA file stays as New
  // wrote it.
  int fd = MemoryFile(creds.key_pem + creds.cert_pem);
  if (fd < 0) return core::Failf("unable to hold the node's identity in memory: {}", std::strerror(errno));
  std::lock_guard lock(impl_->mu);
  // One atomic step: the watcher's path now names the new file.
  int rv = ::dup3(fd, impl_->pair_fd, O_CLOEXEC);
  // Saved because closing the spare descriptor may change errno. After a successful dup3 the file
  // stays open through pair_fd.
  int saved = errno;
  ::close(fd);
  if (rv < 0) return core::Failf("unable to replace the node's identity: {}", std::strerror(saved));
  return core::Ok();
}

std::shared_ptr<grpc::ServerCredentials> ServingIdentity::PeerServerCredentials() const {
  return impl_->Credentials(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
}

std::shared_ptr<grpc::ServerCredentials> ServingIdentity::LocalServerCredentials() const {
  return impl_->Credentials(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
}

}  // namespace platform::orchestration::tunnel
