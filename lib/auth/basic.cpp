/*
 * Turns an Authorization value into a user name in two steps: parsing splits it into user and
 * password, then the password is checked against the secret looked up for that user and realm.
 * Each failure gives the same empty result, so callers cannot tell the causes apart.
 */
#include "lib/auth/basic.h"

#include "lib/auth/digest_util.h"
#include "lib/auth/secret.h"

namespace lib::auth {

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kPrefix = "Basic ";
  // Keeps the indexing below within the value.
  if (value.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char want = kPrefix[i];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (c != want) return std::nullopt;
  }
  auto decoded = Base64Decode(value.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  // For "a:b:c" the user is "a" and the password "b:c"; without a colon the value is rejected.
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::string BasicAuth::CheckAuthorization(std::string_view authorization) const {
  auto credentials = ParseBasicAuthorization(authorization);
  if (!credentials || !Secrets) return "";
  std::string secret = Secrets(credentials->user, Realm);
  // An empty secret is refused before any comparison.
  if (secret.empty() || !CheckSecret(credentials->password, secret)) return "";
  return credentials->user;
}

Challenge BasicAuth::RequireAuth() const {
  const Headers& h = V(headers);
  return Challenge{
      .code = h.UnauthCode,
      .content_type = h.UnauthContentType,
      .header_name = h.Authenticate,
      .header_value = "Basic realm=\"" + Realm + "\"",
      .body = h.UnauthResponse,
  };
}

}  // namespace lib::auth
