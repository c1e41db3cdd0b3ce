// The basic authenticator: reads "Authorization: Basic ..." credentials, checks them against the
// secret provider and builds the challenge answer.
//
//   BasicAuth a{.Realm = "drovane", .Secrets = provider};
//   std::string user = a.CheckAuthorization(request_authorization_value);  // "" on failure
//   Challenge c = a.RequireAuth();   // 401, WWW-Authenticate: Basic realm="drovane"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/auth/headers.h"

namespace lib::auth {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of an "Authorization" header value: the word "Basic" in any case, a blank
// and the standard base64 of "user:password" (the user ends at the first colon).
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

struct BasicAuth {
  std::string Realm;
  SecretProvider Secrets;
  const Headers* headers = nullptr;

  // The user name when the credentials of `authorization` (the request's "Authorization"
  // value) match the provider's secret; the empty text otherwise.
  std::string CheckAuthorization(std::string_view authorization) const;

  // The challenge: "Basic realm=\"<realm>\"" under the set's Authenticate header.
  Challenge RequireAuth() const;
};

}  // namespace lib::auth
