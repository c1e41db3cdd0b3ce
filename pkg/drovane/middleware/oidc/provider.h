// The OpenID provider as the middleware sees it: its discovered metadata and keys, an ID-token
// verifier, and the OAuth 2 client of the authorisation code flow (authorisation URL, code
// exchange and refresh, with the client's credentials sent as HTTP basic authentication or,
// when the token endpoint refuses that, as form fields).
//
//   auto p = oidc::Discover(issuer);                      // blocking; GET <issuer>/.well-known/openid-configuration
//   auto url = p->AuthCodeURL(client, state, {{"nonce", n}});
//   auto tok = co_await p->Exchange(ctx, client, code, redirect_uri);
//   auto idt = co_await p->Verify(ctx, client.id, tok->idToken);
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/source.h"
#include "pkg/drovane/middleware/jwtauth/keyset.h"
#include "platform/asio/asio.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/jose/rawjson.h"

namespace ombrix::drovane::middleware::oidc {

struct ClientCredentials {
  std::string id;
  std::string secret;
  std::vector<std::string> scopes;
};

struct Token {
  std::string accessToken;
  std::string tokenType;
  std::string refreshToken;
  std::chrono::system_clock::time_point expiry{};         // zero: no expiry given
  std::optional<platform::jose::rawjson::Value> idToken;  // the "id_token" member as sent
};

struct IDToken {
  platform::jose::rawjson::Value claims;
  std::string nonce;
};

class Provider final : public auth::OIDCProvider {
 public:
  Provider(std::string issuer, std::string auth_url, std::string token_url, std::string jwks_url,
           std::vector<std::string> algorithms);

  // The authorisation endpoint with response_type=code, client_id, scope, state and `params`,
  // form-encoded and sorted by name.
  std::string AuthCodeURL(const ClientCredentials& client, const std::string& state,
                          const std::map<std::string, std::string>& params) const;
  asio::awaitable<platform::core::Result<Token>> Exchange(platform::core::Context ctx, const ClientCredentials& client,
                                                          std::string code, std::string redirect_uri) const;
  // The refresh-token grant; the previous refresh token is kept when none comes back.
  asio::awaitable<platform::core::Result<Token>> Refresh(platform::core::Context ctx, const ClientCredentials& client,
                                                         std::string refresh_token) const;
  // Checks signature (an algorithm the provider lists, a key of its set), issuer, audience and
  // validity times.
  asio::awaitable<platform::core::Result<IDToken>> Verify(platform::core::Context ctx, std::string client_id,
                                                          std::string raw) const;

  const std::string& Issuer() const { return issuer_; }

 private:
  asio::awaitable<platform::core::Result<Token>> tokenRequest(
      platform::core::Context ctx, const ClientCredentials& client,
      std::vector<std::pair<std::string, std::string>> fields) const;

  const std::string issuer_;
  const std::string authURL_;
  const std::string tokenURL_;
  const std::vector<std::string> algorithms_;
  const std::shared_ptr<platform::http::Client> client_;
  const std::shared_ptr<jwtauth::RemoteKeySet> keys_;
  // 0: not known yet, 1: basic authentication, 2: form fields.
  mutable std::atomic<int> authStyle_{0};
};

// Runs discovery for `issuer` on a loop of its own and waits for it. The document's issuer
// must be the configured one.
platform::core::Result<std::shared_ptr<const auth::OIDCProvider>> Discover(const std::string& issuer);

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace ombrix::drovane::middleware::oidc
