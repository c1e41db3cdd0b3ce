// Authentication sources: named settings for talking to an identity service (an LDAP
// directory, a JWT signing setup, a token introspection endpoint, HMAC keys, an OpenID Connect
// provider), kept in the cluster static configuration under "authSources". The middlewares of
// the dynamic configuration name a source; each uses the section of its kind.
//
//   auth::Source src;
//   src.HMAC.emplace().Inline = {{.ID = "k1", .Key = "secret"}};
//   auto store = src.HMAC->KeyStore();            // built once, shared by every copy
//   auto key = (*store)->Get("k1");               // "secret"
//
// Copies of a section share what it builds lazily (the HMAC key store, the discovered OpenID
// provider), so every middleware that names a source within one static configuration shares
// them; the next static configuration brings new records and builds them again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/result.h"

namespace ombrix::auth {

struct LDAPConnPoolConfig {
  std::int64_t Size = 0;   // pooled connections; 0: the pool's default
  std::int64_t Burst = 0;  // connections beyond Size; 0: the default
  engine::types::Duration TTL{};
  bool operator==(const LDAPConnPoolConfig&) const = default;
};

struct LDAPConfig {
  std::string URL{};
  bool StartTLS = false;
  std::string CertificateAuthority{};  // PEM content, not a file name
  bool InsecureSkipVerify = false;
  std::string BindDN{};
  std::string BindPassword{};
  LDAPConnPoolConfig ConnPool{};
  bool operator==(const LDAPConfig&) const = default;
};

struct JWTConfig {
  std::string SigningSecret{};
  bool SigningSecretBase64Encoded = false;
  std::string PublicKey{};
  std::string JWKsFile{};  // a file name, or the key set's JSON itself
  std::string JWKsURL{};   // a value starting with "/" is resolved against each token's issuer
  // When set, a token's "iss" must be one of these; keys are only ever fetched from a token's
  // issuer (a "jwksUrl" starting with "/") when it is listed here.
  std::vector<std::string> Issuers{};
  // When set, a token's "aud" (a text or a list) must hold it.
  std::string Audience{};
  bool operator==(const JWTConfig&) const = default;
};

struct OAuthIntrospection {
  std::string URL{};
  std::string AuthorizationHeader{};
  engine::types::Map<std::string> CustomHeaders{};
  bool operator==(const OAuthIntrospection&) const = default;
};

struct HMACKey {
  std::string ID{};
  std::string Key{};  // its bytes are the key, as written
  bool operator==(const HMACKey&) const = default;
};

// Key identifier -> key bytes.
class HMACKeyStore {
 public:
  virtual ~HMACKeyStore() = default;
  // Fails with "unknown key %q".
  virtual platform::core::Result<std::string> Get(std::string_view id) const = 0;
};

// Never changed once built, so request tasks read it without a lock.
class MemoryKeyStore final : public HMACKeyStore {
 public:
  explicit MemoryKeyStore(std::map<std::string, std::string, std::less<>> keys) : keys_(std::move(keys)) {}
  platform::core::Result<std::string> Get(std::string_view id) const override;

 private:
  std::map<std::string, std::string, std::less<>> keys_;
};

struct HMACConfig {
  std::vector<HMACKey> Inline{};

  // The source's key store, built from Inline at the first call; "no store is specified"
  // when the section lists no keys. Safe for concurrent callers.
  platform::core::Result<std::shared_ptr<const HMACKeyStore>> KeyStore() const;

  bool operator==(const HMACConfig& o) const { return Inline == o.Inline; }

 private:
  struct lazyStore {
    std::shared_mutex mu;
    std::shared_ptr<const HMACKeyStore> store;
  };
  std::shared_ptr<lazyStore> lazy_ = std::make_shared<lazyStore>();
};

// What the OpenID Connect middleware needs of a discovered provider; the discovery itself is
// the middleware's (it owns the HTTP client), the source only keeps its first success.
class OIDCProvider {
 public:
  virtual ~OIDCProvider() = default;
};

struct OIDCConfig {
  std::string Issuer{};
  std::string ClientID{};
  std::string ClientSecret{};

  using Discover =
      std::function<platform::core::Result<std::shared_ptr<const OIDCProvider>>(const std::string& issuer)>;
  // The source's provider: runs `discover` for Issuer until one discovery succeeds and keeps
  // that result. Concurrent callers wait for one discovery. A failure is
  // "unable to create the oidc provider: <cause>" and is not kept.
  platform::core::Result<std::shared_ptr<const OIDCProvider>> Provider(const Discover& discover) const;

  bool operator==(const OIDCConfig& o) const {
    return Issuer == o.Issuer && ClientID == o.ClientID && ClientSecret == o.ClientSecret;
  }

 private:
  struct lazyProvider {
    std::mutex mu;
    std::string issuer;  // the issuer `provider` was discovered for
    std::shared_ptr<const OIDCProvider> provider;
  };
  std::shared_ptr<lazyProvider> lazy_ = std::make_shared<lazyProvider>();
};

struct Source {
  std::optional<LDAPConfig> LDAP{};
  std::optional<JWTConfig> JWT{};
  std::optional<auth::OAuthIntrospection> OAuthIntrospection{};
  std::optional<HMACConfig> HMAC{};
  std::optional<OIDCConfig> OIDC{};
  bool operator==(const Source&) const = default;
};

using Sources = std::map<std::string, Source>;

const engine::config::parser::TypeInfo& DescribeType(const LDAPConnPoolConfig*);
const engine::config::parser::TypeInfo& DescribeType(const LDAPConfig*);
const engine::config::parser::TypeInfo& DescribeType(const JWTConfig*);
const engine::config::parser::TypeInfo& DescribeType(const OAuthIntrospection*);
const engine::config::parser::TypeInfo& DescribeType(const HMACKey*);
const engine::config::parser::TypeInfo& DescribeType(const HMACConfig*);
const engine::config::parser::TypeInfo& DescribeType(const OIDCConfig*);
const engine::config::parser::TypeInfo& DescribeType(const Source*);

}  // namespace ombrix::auth
