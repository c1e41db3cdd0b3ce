// Joining a cluster: fetch the root CA from any manager, trust it only when its digest is the
// one the join token pins, and have the cluster sign a new key. The token decides the role of
// the certificate (manager or worker).
//
//   auto issued = RequestCertificate({.address = "10.0.0.1:4242", .token = t, .hostname = "p1"},
//   deadline);
//   // issued->creds holds the CA, the certificate and the key; issued->node_id the new ID.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"
#include "platform/orchestration/tunnel/tls.h"

namespace platform::orchestration::agent {

struct JoinRequest {
  std::string address;  // any manager's peer address
  std::string token;
  std::string hostname;
  std::map<std::string, std::string> engine_labels = {};
};

struct Issued {
  std::string node_id;
  std::string cluster_id;
  api::NodeRole role = api::WORKER;
  tunnel::Credentials creds;
};

core::Result<Issued> RequestCertificate(const JoinRequest& req, std::chrono::system_clock::time_point deadline);

// Takes the node named by `creds` back out of the cluster through the manager at `address`:
// its node record and, for a manager, its Raft member. A join that failed halfway calls it.
core::Status LeaveCluster(const std::string& address, const tunnel::Credentials& creds,
                          std::chrono::system_clock::time_point deadline);

}  // namespace platform::orchestration::agent
