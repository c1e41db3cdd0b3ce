// Join tokens: one text that lets a node enter the cluster in one role. It carries the
// orchestration layer's join token for that role, the cluster's unlock key and the role
// number, hex-encoded together with an MD5 digest that detects damage (it is no signature).
//
//   std::string text = Token{.ClusterToken = t, .UnlockKey = key, .Role = Role::kProxy}.Bytes();
//   auto token = Parse(text, Role::kProxy);      // fails for Role::kController
//   auto both = Fetch(ctx, lister, keys);         // the two tokens of a running cluster
//
// A token holds the unlock key in clear: never log it or print it except where the operator
// asked for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/orchestration/api/control.pb.h"

namespace ombrix::cluster::token {

namespace api = platform::orchestration::api;
using platform::core::Context;
using platform::core::Result;

// The role a token admits. Any number may appear in a parsed text; only the two named ones are
// ever written.
enum class Role : int64_t {
  kController = 0,  // a manager of the orchestration layer
  kProxy = 1,       // a worker of the orchestration layer
};

// "controller" for the controller role, "proxy" for every other value.
std::string_view String(Role role);

struct Token {
  std::string ClusterToken = {};  // the layer's manager token (controller) or worker token (proxy)
  std::string UnlockKey = {};     // raw bytes as the layer returns them; may be empty
  token::Role Role = token::Role::kController;

  // The join token text: hex of base64(ClusterToken) ":" role ":" UnlockKey, then of its MD5.
  std::string Bytes() const;

  friend bool operator==(const Token&, const Token&) = default;
};

struct Tokens {
  Token Controller;
  Token Proxy;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Checks a join token text (hex, size, digest, parts, role number, cluster token, in this order)
// and reads it back for the expected role.
Result<Token> Parse(std::string_view text, Role expected);

// The cluster-listing call of the layer's control API.
class ClusterLister {
 public:
  virtual ~ClusterLister() = default;
  virtual Result<api::ListClustersResponse> ListClusters(const Context& ctx, const api::ListClustersRequest& req) = 0;
};

// The unlock-key call of the layer's CA API.
class UnlockKeyGetter {
 public:
  virtual ~UnlockKeyGetter() = default;
  virtual Result<api::GetUnlockKeyResponse> GetUnlockKey(const Context& ctx, const api::GetUnlockKeyRequest& req) = 0;
};

// Reads both tokens of the running cluster: the unlock key first, then the one cluster's join
// tokens.
Result<Tokens> Fetch(const Context& ctx, ClusterLister& lister, UnlockKeyGetter& keys);

}  // namespace ombrix::cluster::token
