// The cluster's node CA and join tokens. The root CA is made at bootstrap and kept (key
// included) in the encrypted store; node certificates name the node ID (CN), its role (OU) and
// the cluster ID (O). A join token pins the root CA by digest and decides the joiner's role.
//
//   auto root = CreateRootCA();
//   auto token = NewJoinToken(api::MANAGER, *Digest(root->cert_pem));
//   auto cert = SignCSR(*root, csr_pem, {.node_id = id, .cluster_id = cid, .role = api::MANAGER});
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace platform::orchestration::ca {

using core::Result;
using core::Status;

// The name manager certificates carry, and the name callers verify when dialling a manager.
inline constexpr std::string_view kManagerName = "ombrix-manager";
inline constexpr std::string_view kWorkerName = "ombrix-worker";
inline constexpr std::chrono::hours kNodeCertValidity{24 * 90};

struct RootCA {
  std::string cert_pem;
  std::string key_pem;
};

struct Identity {
  std::string node_id;
  std::string cluster_id;
  api::NodeRole role = api::WORKER;
};

// A new P-256 private key, PEM.
Result<std::string> NewPrivateKey();
Result<RootCA> CreateRootCA();
// Hex SHA-256 of the certificate's DER.
Result<std::string> Digest(std::string_view cert_pem);
Result<std::string> CreateCSR(std::string_view key_pem);
// Signs the CSR's key into a certificate for `who`, whatever names the CSR asks for.
Result<std::string> SignCSR(const RootCA& root, std::string_view csr_pem, const Identity& who,
                            std::chrono::seconds validity = kNodeCertValidity);
Result<Identity> ParseIdentity(std::string_view cert_pem);
// The end of the certificate's validity.
Result<std::chrono::system_clock::time_point> NotAfter(std::string_view cert_pem);
// Checks that `cert_pem` was issued by `ca_pem` and is within its validity.
Status Verify(std::string_view ca_pem, std::string_view cert_pem);

struct JoinToken {
  api::NodeRole role = api::WORKER;
  std::string ca_digest;
  std::string secret;
};

// "o1.<m|w>.<sha256 hex of the root CA's DER>.<base64url of 24 random bytes>"
std::string NewJoinToken(api::NodeRole role, std::string_view ca_digest);
Result<JoinToken> ParseJoinToken(std::string_view token);
// Constant-time comparison of two token texts.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace platform::orchestration::ca
