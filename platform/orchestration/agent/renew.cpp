/*
 * Replaces node certificates, either from a background thread before they expire or on request
 * with a join token afterwards. The thread sleeps for part of the remaining validity, calls renew_
 * until it succeeds, passes the result to renewed_ and starts over from the new expiry. Both
 * request functions create a new key and return it beside the certificate signed for it, keeping
 * the caller's CA.
 */
#include "platform/orchestration/agent/renew.h"

#include <grpcpp/grpcpp.h>

#include <random>

#include "platform/backoff/backoff.h"
#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/ca/ca.h"
#include "platform/orchestration/logsink/logsink.h"

namespace platform::orchestration::agent {
namespace {

using Clock = std::chrono::system_clock;

core::Error FromStatus(std::string_view what, const grpc::Status& st) {
  return core::Error(fmt::format("{}: {}", what, st.error_message())).WithCode(st.error_code());
}

// A new key and a request for it.
core::Result<std::pair<std::string, std::string>> NewKeyAndCSR() {
  auto key = ca::NewPrivateKey();
  if (!key) return core::Failure(key.error());
  auto csr = ca::CreateCSR(*key);
  if (!csr) return core::Failure(csr.error());
  return std::pair{*key, *csr};
}

}  // namespace

CertificateRenewer::CertificateRenewer(tunnel::Credentials creds, Renew renew, Renewed renewed)
    : creds_(std::move(creds)), renew_(std::move(renew)), renewed_(std::move(renewed)) {
  std::tie(life_, end_life_) = core::WithCancel(core::Context());
}

CertificateRenewer::~CertificateRenewer() { Stop(); }

void CertificateRenewer::Start() {
  thread_ = std::thread([this] { Loop(); });
}

// Cancelling life_ cuts the sleeps short but not a running callback. Neither callback may call
// this, since the thread would then join itself.
void CertificateRenewer::Stop() {
  end_life_();
  if (thread_.joinable()) thread_.join();
}

// After Start only this thread touches creds_, so it needs no lock.
void CertificateRenewer::Loop() {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.9, 1.1);
  while (!life_.Done()) {
    auto not_after = ca::NotAfter(creds_.cert_pem);
    // An unreadable certificate counts as having no time left, so renewal begins at once.
    auto left = not_after ? *not_after - Clock::now() : Clock::duration::zero();
    if (left > Clock::duration::zero()) {
      // With 90 days left, half is 45, and the jitter spreads the wait between 40.5 and 49.5 days.
      auto wait = std::chrono::duration_cast<core::Context::Clock::duration>(left / 2 * jitter(rng));
      if (life_.WaitFor(wait)) return;
    }
    // Created anew for each renewal, so delays grown during an earlier one do not carry over.
    backoff::ExponentialBackOff b({.initial_interval = std::chrono::milliseconds(200),
                                   .randomization_factor = 0.2,
                                   .multiplier = 2,
                                   .max_interval = std::chrono::seconds(10),
                                   .max_elapsed_time = backoff::Duration::zero()});
    for (;;) {
      auto next = renew_(creds_);
      if (next) {
        creds_ = std::move(*next);
        renewed_(creds_);
        logsink::Log(logsink::Level::kInfo, "node certificate renewed", {});
        break;
      }
      logsink::Log(logsink::Level::kWarn, "unable to renew the node certificate", {{"error", next.error().What()}});
      // Retry sooner as the expiry nears.
      auto still = not_after ? *not_after - Clock::now() : Clock::duration::zero();
      // Waits for the back-off or a quarter of the time left, whichever is shorter, but the
      // quarter counts as at least 100 ms. With 20 s left the wait is at most 5 s; after expiry
      // the quarter is negative and the 100 ms applies.
      auto wait = std::min<core::Context::Clock::duration>(
          b.NextBackOff(),
          std::max<core::Context::Clock::duration>(
              std::chrono::duration_cast<core::Context::Clock::duration>(still / 4), std::chrono::milliseconds(100)));
      if (life_.WaitFor(wait)) return;
    }
  }
}

core::Result<tunnel::Credentials> RenewThroughManagers(const std::vector<std::string>& managers,
                                                       const tunnel::Credentials& creds, Clock::time_point deadline) {
  // One key and request serve all managers, so whichever signs, the certificate matches the key
  // returned.
  auto made = NewKeyAndCSR();
  if (!made) return core::Failure(made.error());
  api::RenewNodeCertificateRequest req;
  req.set_csr(made->second);
  // Returned as it stands when the list is empty; otherwise the last manager's failure replaces
  // it.
  core::Error last("unable to renew the node certificate: no manager is known");
  for (const auto& addr : managers) {
    // A client context serves a single call, so each manager gets its own. The deadline is one
    // point in time for all: a slow manager uses up time left for the next.
    grpc::ClientContext c;
    c.set_deadline(deadline);
    api::RenewNodeCertificateResponse resp;
    auto st = api::NodeCA::NewStub(tunnel::DialManager(addr, creds))->RenewNodeCertificate(&c, req, &resp);
    if (st.ok()) return tunnel::Credentials{creds.ca_pem, resp.certificate(), made->first};
    last = FromStatus(fmt::format("unable to renew the node certificate through {}", addr), st);
  }
  return core::Failure(std::move(last));
}

core::Result<tunnel::Credentials> RenewWithToken(const std::string& address, const std::string& token,
                                                 const std::string& node_id, const std::string& ca_pem,
                                                 Clock::time_point deadline) {
  if (token.empty() || address.empty()) {
    return core::Failf("unable to renew the expired certificate of node {}: no join token and address", node_id);
  }
  auto made = NewKeyAndCSR();
  if (!made) return core::Failure(made.error());
  api::IssueNodeCertificateRequest req;
  req.set_token(token);
  req.set_csr(made->second);
  // Asks for the existing node to be renewed under its ID, where a first join sends none.
  req.set_node_id(node_id);
  grpc::ClientContext c;
  c.set_deadline(deadline);
  c.set_wait_for_ready(true);
  api::IssueNodeCertificateResponse resp;
  // No client certificate: the expired one would fail the handshake.
  auto st = api::NodeCA::NewStub(tunnel::DialManager(address, {ca_pem, "", ""}))->IssueNodeCertificate(&c, req, &resp);
  if (!st.ok()) {
    return core::Failure(FromStatus(fmt::format("unable to renew the expired certificate of node {}", node_id), st));
  }
  auto id = ca::ParseIdentity(resp.certificate());
  if (!id) return core::Failure(id.error());
  // A certificate for another node is rejected, so the caller cannot end up with a changed
  // identity.
  if (id->node_id != node_id) return core::Failf("the cluster renewed node {} as node {}", node_id, id->node_id);
  return tunnel::Credentials{ca_pem, resp.certificate(), made->first};
}

bool Expired(const tunnel::Credentials& creds) {
  auto not_after = ca::NotAfter(creds.cert_pem);
  // An expiry exactly equal to the current time already counts as expired.
  return !not_after || *not_after <= Clock::now();
}

}  // namespace platform::orchestration::agent
