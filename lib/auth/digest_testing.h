// Test helper: a digest client that answers one challenge of a DigestAuth.
//
//   auto client = testing::DigestClient::For(auth->RequireAuth());
//   request.header.Set("Authorization", client.Header("GET", "/a", "00000001"));
#pragma once

#include <fmt/format.h>

#include <string>

#include "lib/auth/digest_util.h"
#include "lib/auth/headers.h"

namespace lib::auth::testing {

// A parameter of a challenge header's value ("Digest realm=..., nonce=...").
inline std::string Extract(const std::string& header, const std::string& key) {
  auto p = ParsePairs(header.substr(header.find(' ') + 1));
  return p[key];
}

// Builds a client's Authorization value for a challenge.
struct DigestClient {
  std::string user = "user";
  std::string realm = "drovane";
  std::string password = "pass";
  std::string nonce;
  std::string opaque;

  static DigestClient For(const std::string& challenge_value) {
    DigestClient client;
    client.nonce = Extract(challenge_value, "nonce");
    client.opaque = Extract(challenge_value, "opaque");
    return client;
  }

  std::string Header(const std::string& method, const std::string& uri, const std::string& nc, std::string extra = "",
                     std::string qop = "auth") const {
    std::string ha1 = H(fmt::format("{}:{}:{}", user, realm, password));
    std::string ha2 = H(fmt::format("{}:{}", method, uri));
    std::string response = H(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, nc, "cn", qop, ha2));
    return fmt::format(
        R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", qop={}, nc={}, cnonce="cn", response="{}", opaque="{}"{})",
        user, realm, nonce, uri, qop, nc, response, opaque, extra);
  }
};

}  // namespace lib::auth::testing
