// Keeps a node's certificate fresh: when half the validity it had left on arrival has passed
// (give or take a tenth, so a cluster's nodes do not all come at once), it asks for a new
// certificate on a new key, retrying with back-off until one comes, and hands it over.
//
//   CertificateRenewer r(creds, [&](const auto& c) { return RenewThroughManagers(addrs, c, t); },
//                        [&](const auto& c) { SwapIn(c); });
//   r.Start();  ...  r.Stop();
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::agent {

class CertificateRenewer {
 public:
  // Makes new credentials from the current ones (blocking; a failure is retried).
  using Renew = std::function<core::Result<tunnel::Credentials>(const tunnel::Credentials&)>;
  // Called on the renewer's thread with each new set.
  using Renewed = std::function<void(const tunnel::Credentials&)>;

  CertificateRenewer(tunnel::Credentials creds, Renew renew, Renewed renewed);
  ~CertificateRenewer();
  CertificateRenewer(const CertificateRenewer&) = delete;
  CertificateRenewer& operator=(const CertificateRenewer&) = delete;

  void Start();
  // Idempotent; waits for a renewal in progress.
  void Stop();

 private:
  void Loop();

  tunnel::Credentials creds_;
  Renew renew_;
  Renewed renewed_;
  core::Context life_;
  core::CancelFunc end_life_;
  std::thread thread_;
};

// Asks the managers in turn to sign a new key for the node `creds` names (it must still hold
// a valid certificate); the first answer wins.
core::Result<tunnel::Credentials> RenewThroughManagers(const std::vector<std::string>& managers,
                                                       const tunnel::Credentials& creds,
                                                       std::chrono::system_clock::time_point deadline);

// Renews the certificate of a node the cluster knows through its join token, for a node whose
// certificate expired while it was down. `ca_pem` is the cluster CA the node kept.
core::Result<tunnel::Credentials> RenewWithToken(const std::string& address, const std::string& token,
                                                 const std::string& node_id, const std::string& ca_pem,
                                                 std::chrono::system_clock::time_point deadline);

// Whether the certificate in `creds` has expired (or cannot be read).
bool Expired(const tunnel::Credentials& creds);

}  // namespace platform::orchestration::agent
