/*
 * Exchanges a join token for a signed node identity, and gives that identity up again. The root
 * certificate is fetched over an unverified connection and checked against the token's digest
 * before the token is sent anywhere. The checked root then verifies the connection that carries
 * the signing request. One absolute deadline covers both calls of a join.
 */
#include "platform/orchestration/agent/join.h"

#include <grpcpp/grpcpp.h>

#include "platform/orchestration/api/node.grpc.pb.h"
#include "platform/orchestration/ca/ca.h"

namespace platform::orchestration::agent {

using core::Failf;
using core::Failure;

core::Result<Issued> RequestCertificate(const JoinRequest& req, std::chrono::system_clock::time_point deadline) {
  auto token = ca::ParseJoinToken(req.token);
  if (!token) return Failure(token.error());

  api::GetRootCAResponse root;
  {
    grpc::ClientContext c;
    c.set_deadline(deadline);
    // Makes the call wait for a connection until the deadline instead of failing at the first
    // refused attempt.
    c.set_wait_for_ready(true);
    auto st = api::NodeCA::NewStub(tunnel::DialUnverified(req.address))->GetRootCA(&c, api::GetRootCARequest(), &root);
    if (!st.ok()) {
      return Failure(core::Error(fmt::format("unable to get the root CA from {}: {}", req.address, st.error_message()))
                         .WithCode(st.error_code()));
    }
  }
  auto digest = ca::Digest(root.certificate());
  // Nothing received so far is authenticated, so this comparison must stay ahead of the second
  // call, which sends the token. A root that cannot be digested is refused too.
  if (!digest || *digest != token->ca_digest) {
    return Failf("unable to join {}: its root CA does not match the join token", req.address);
  }

  // The private key is made here and only the request derived from it is sent.
  auto key = ca::NewPrivateKey();
  if (!key) return Failure(key.error());
  auto csr = ca::CreateCSR(*key);
  if (!csr) return Failure(csr.error());
  api::IssueNodeCertificateResponse issued;
  {
    grpc::ClientContext c;
    c.set_deadline(deadline);
    c.set_wait_for_ready(true);
    api::IssueNodeCertificateRequest r;
    r.set_token(req.token);
    r.set_csr(*csr);
    r.set_hostname(req.hostname);
    for (const auto& [k, v] : req.engine_labels) (*r.mutable_engine_labels())[k] = v;
    // The certificate and key are empty because the node has none yet; the token vouches for it.
    auto st = api::NodeCA::NewStub(tunnel::DialManager(req.address, {root.certificate(), "", ""}))
                  ->IssueNodeCertificate(&c, r, &issued);
    if (!st.ok()) {
      return Failure(core::Error(fmt::format("unable to get a node certificate: {}", st.error_message()))
                         .WithCode(st.error_code()));
    }
  }
  // The cluster ID is read from the new certificate, while node ID and role come from the
  // response.
  auto id = ca::ParseIdentity(issued.certificate());
  if (!id) return Failure(id.error());
  return Issued{.node_id = issued.node_id(),
                .cluster_id = id->cluster_id,
                .role = issued.role(),
                .creds = {root.certificate(), issued.certificate(), *key}};
}

core::Status LeaveCluster(const std::string& address, const tunnel::Credentials& creds,
                          std::chrono::system_clock::time_point deadline) {
  grpc::ClientContext c;
  c.set_deadline(deadline);
  c.set_wait_for_ready(true);
  api::LeaveResponse resp;
  // Dials with the node's own credentials; the request itself names no node.
  auto st = api::RaftMembership::NewStub(tunnel::DialManager(address, creds))->Leave(&c, api::LeaveRequest(), &resp);
  if (!st.ok()) {
    return Failure(core::Error(fmt::format("unable to leave the cluster through {}: {}", address, st.error_message()))
                       .WithCode(st.error_code()));
  }
  return core::Ok();
}

}  // namespace platform::orchestration::agent
