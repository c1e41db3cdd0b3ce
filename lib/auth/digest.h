// The digest authenticator (RFC 2617, qop "auth", algorithm MD5) with its table of issued
// nonces, each accepted for a limited time. One instance is shared by every request of a
// middleware; it is internally locked.
//
//   auto auth = NewDigestAuthenticator("drovane", provider);
//   DigestResult r = auth->CheckAuth({.authorization = v, .method = "GET", .request_uri = "/a",
//                                     .url_path = "/a"});
//   if (r.username.empty()) Challenge c = auth->RequireAuth();   // or RequireAuthStale()
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/auth/headers.h"

namespace lib::auth {

// What the digest check reads of a request.
struct DigestRequest {
  std::string_view authorization;  // value of the set's Authorization header
  std::string_view method;
  std::string_view request_uri;              // the request-URI as received
  std::optional<std::string_view> url_path;  // the decoded URL path; none without a URL
};

struct DigestResult {
  std::string username;  // empty on failure
  std::string info;      // authentication information on success, "stale" for a stale nonce
};

struct digestClient {
  uint64_t nc = 0;       // last nonce count accepted; 0 while the nonce was never used
  int64_t lastSeen = 0;  // Unix nanoseconds of issue or last successful use
  int64_t issued = 0;    // Unix nanoseconds of issue
};

class DigestAuth {
 public:
  std::string Realm;
  std::string Opaque;
  SecretProvider Secrets;  // returns HA1 unless PlainTextSecrets
  bool PlainTextSecrets = false;
  bool IgnoreNonceCount = false;
  const Headers* headers = nullptr;
  int64_t ClientCacheSize = 1000;
  int64_t ClientCacheTolerance = 100;
  // How long after its issue a nonce is accepted; a valid credential with an older nonce is
  // answered "stale" (and the nonce forgotten), so that the client retries with a new one.
  std::chrono::nanoseconds NonceLifetime = std::chrono::minutes(5);

  DigestAuth() = default;
  DigestAuth(const DigestAuth&) = delete;
  DigestAuth& operator=(const DigestAuth&) = delete;

  DigestResult CheckAuth(const DigestRequest& request);

  // Challenges; each issues a fresh nonce (purging the oldest when the table is too large).
  Challenge RequireAuth() { return requireAuth(false); }
  Challenge RequireAuthStale() { return requireAuth(true); }

  // Removes the `count` least recently seen nonces (no more than the table holds).
  void Purge(int64_t count);

  // What NewContext (http.h) sends after a failed check: under one exclusive lock, the purge
  // of the challenges and a fresh nonce; returns the challenge header's value, which never
  // says stale and, unlike RequireAuth's, leaves the algorithm unquoted.
  std::string contextChallenge();

  std::size_t ClientCount() const;

 private:
  Challenge requireAuth(bool stale);
  // The purge rule of the challenges (more than size + tolerance nonces lose 2 x tolerance of
  // the oldest), with the exclusive lock held.
  void purgeIfFullLocked();
  void purgeLocked(int64_t count);
  // Adds a fresh nonce with the exclusive lock held and returns it.
  std::string issueNonceLocked();

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, digestClient> clients_;
};

// A digest authenticator with a random opaque value, a table of 1000 (+100 tolerance) nonces,
// stored secrets taken as HA1 and the nonce-count rule on.
std::unique_ptr<DigestAuth> NewDigestAuthenticator(std::string realm, SecretProvider secrets);

}  // namespace lib::auth
