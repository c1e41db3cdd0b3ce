// The OpenID Connect session kept in the browser: the tokens as JSON, sealed with AES-GCM
// under the session key (so a changed cookie is refused, not just decrypted into garbage),
// encoded as unpadded URL-safe base64 and sent as one cookie, or as numbered chunk cookies
// ("<name>-1", "<name>-2", ...) when one cookie would exceed the size limit. The proxy stores
// nothing. The state cookie of a login in progress is sealed the same way.
//
//   auto store = NewCookieSessionManager("idp", cfg.Session, 4000);
//   store->Create(w, session);          // Set-Cookie: idp-session=...
//   auto back = store->Get(r);          // none without a cookie; an error for a changed one
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/plugins.h"
#include "platform/core/result.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace ombrix::drovane::middleware::oidc {

struct SessionData {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string IDToken;
  std::chrono::system_clock::time_point Expiry{};

  // True when Expiry lies before now (an unset Expiry counts as expired).
  bool IsExpired() const;
};

// AES-GCM under a 16, 24 or 32 byte key, with a fresh random nonce per seal; the cookie's name
// is bound in as additional data, so a value cannot be moved to another cookie.
class Sealer {
 public:
  static platform::core::Result<Sealer> New(std::string key);
  // Fails only when OpenSSL does (no random bytes, no cipher).
  platform::core::Result<std::string> Seal(std::string_view plain, std::string_view name) const;
  platform::core::Result<std::string> Open(std::string_view sealed, std::string_view name) const;

 private:
  explicit Sealer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

// The cookie name with the source's name in place of "%s" when the name holds it exactly once.
std::string ResolveCookieName(const std::string& name, const std::string& source);

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual platform::core::Status Create(platform::http::ResponseWriter& w, const SessionData& data) = 0;
  virtual void Delete(platform::http::ResponseWriter& w, const platform::http::Request& r) = 0;
  virtual platform::core::Result<std::optional<SessionData>> Get(const platform::http::Request& r) = 0;
  virtual void RemoveCookie(platform::http::Request& r) = 0;
};

class CookieSessionManager final : public SessionStore {
 public:
  CookieSessionManager(std::string src, engine::config::dynamic::OIDCAuthSession cfg, Sealer sealer,
                       std::size_t max_size)
      : src_(std::move(src)), cfg_(std::move(cfg)), sealer_(std::move(sealer)), maxSize_(max_size) {}

  platform::core::Status Create(platform::http::ResponseWriter& w, const SessionData& data) override;
  // Expires the session cookie and every chunk cookie the request carries.
  void Delete(platform::http::ResponseWriter& w, const platform::http::Request& r) override;
  platform::core::Result<std::optional<SessionData>> Get(const platform::http::Request& r) override;
  // Takes the session cookie and its chunks out of the request.
  void RemoveCookie(platform::http::Request& r) override;

  std::string Name() const { return ResolveCookieName(cfg_.Name, src_); }

 private:
  std::string cookie(const std::string& name, const std::string& value) const;

  const std::string src_;
  const engine::config::dynamic::OIDCAuthSession cfg_;
  const Sealer sealer_;
  const std::size_t maxSize_;
};

// Fails with the cipher's error for a key of the wrong length.
platform::core::Result<std::shared_ptr<CookieSessionManager>> NewCookieSessionManager(
    std::string src, engine::config::dynamic::OIDCAuthSession cfg, std::size_t max_size);

// The cookies of a request in order, parsed from every Cookie header.
std::vector<std::pair<std::string, std::string>> RequestCookies(const platform::http::Request& r);
// The Set-Cookie text of one cookie; max_age < 0 deletes it at once, 0 writes none.
std::string CookieText(const std::string& name, const std::string& value, const std::string& path,
                       const std::string& domain, std::int64_t max_age, bool http_only, bool secure,
                       const std::string& same_site);

}  // namespace ombrix::drovane::middleware::oidc
