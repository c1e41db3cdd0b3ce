/*
 * Builds the parts of an authentication source that are made on first use, and maps the settings
 * structs to their configuration keys. KeyStore and Provider are const yet fill a record behind a
 * shared pointer, so a result built through one copy of a section serves the others. Both take
 * that record's lock before they look at it, and store nothing when they fail, so a later call
 * tries again. The store that KeyStore hands out answers lookups by itself, without going back to
 * the section or its lock.
 */
#include "pkg/auth/source.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace ombrix::auth {

using platform::core::Failf;
using platform::core::Result;

// The map's transparent comparison lets a string_view be looked up without building a string. The
// key is returned as a copy, so it stays valid after the store is gone; an unknown identifier is
// quoted in the error.
Result<std::string> MemoryKeyStore::Get(std::string_view id) const {
  auto it = keys_.find(id);
  if (it == keys_.end()) return Failf("unknown key {:?}", id);
  return it->second;
}

// Checks twice: readers share the lock once the store exists, and only the first calls compete for
// the exclusive one. Callers get a shared pointer, so their store outlives the section if need be.
Result<std::shared_ptr<const HMACKeyStore>> HMACConfig::KeyStore() const {
  {
    // The inner block releases the shared lock before the exclusive one is requested; a
    // shared_mutex cannot be upgraded, and asking while still holding it would deadlock.
    std::shared_lock read(lazy_->mu);
    if (lazy_->store) return lazy_->store;
  }
  std::unique_lock write(lazy_->mu);
  // Another caller may have built the store between the two locks; without this second look it
  // would be built again and callers could hold different stores.
  if (lazy_->store) return lazy_->store;
  if (!Inline.empty()) {
    // A later entry with an identifier already seen replaces the earlier key.
    std::map<std::string, std::string, std::less<>> keys;
    for (const auto& k : Inline) keys.insert_or_assign(k.ID, k.Key);
    lazy_->store = std::make_shared<MemoryKeyStore>(std::move(keys));
  }
  if (!lazy_->store) return Failf("no store is specified");
  return lazy_->store;
}

// The lock is held while `discover` runs, which is what makes concurrent callers wait for one
// result. So `discover` must not call Provider on this section or a copy of it, as the mutex is
// not recursive.
Result<std::shared_ptr<const OIDCProvider>> OIDCConfig::Provider(const Discover& discover) const {
  std::lock_guard lock(lazy_->mu);
  // A copy whose issuer was changed must not reuse the provider of the old one.
  if (!lazy_->provider || lazy_->issuer != Issuer) {
    // A failure returns before the record is touched. If a provider for issuer A is kept and a
    // copy changed to B fails here, the next call for A still gets its provider without a new
    // discovery.
    auto found = discover(Issuer);
    if (!found) {
      return platform::core::Failure(
          platform::core::Wrapf(found.error(), "unable to create the oidc provider: {}", found.error()));
    }
    // Provider and issuer change together under the lock, since the test above trusts the issuer
    // to say whose provider is kept. There is room for one pair, so a success for B replaces the
    // one for A.
    lazy_->provider = std::move(*found);
    lazy_->issuer = Issuer;
  }
  return lazy_->provider;
}

// In these descriptions `key` is the spelling used in the configuration, and it doesn't follow
// from the member name by a single rule: JWKsURL is "jwksUrl" while ClientID is "clientID". A new
// setting needs its line here as well as its member in the struct. The lazily built records of
// HMACConfig and OIDCConfig are not listed, as they are no settings.
OMBRIX_DESCRIBE(LDAPConnPoolConfig, "auth.LDAPConnPoolConfig",
                .Field<&LDAPConnPoolConfig::Size>("Size", {.key = "size"})
                    .Field<&LDAPConnPoolConfig::Burst>("Burst", {.key = "burst"})
                    .Field<&LDAPConnPoolConfig::TTL>("TTL", {.key = "ttl"}))

OMBRIX_DESCRIBE(LDAPConfig, "auth.LDAPConfig",
                .Field<&LDAPConfig::URL>("URL", {.key = "url"})
                    .Field<&LDAPConfig::StartTLS>("StartTLS", {.key = "startTLS"})
                    .Field<&LDAPConfig::CertificateAuthority>("CertificateAuthority", {.key = "certificateAuthority"})
                    .Field<&LDAPConfig::InsecureSkipVerify>("InsecureSkipVerify", {.key = "insecureSkipVerify"})
                    .Field<&LDAPConfig::BindDN>("BindDN", {.key = "bindDN"})
                    .Field<&LDAPConfig::BindPassword>("BindPassword", {.key = "bindPassword"})
                    .Field<&LDAPConfig::ConnPool>("ConnPool", {.key = "connPool", .always = true}))

OMBRIX_DESCRIBE(JWTConfig, "auth.JWTConfig",
                .Field<&JWTConfig::SigningSecret>("SigningSecret", {.key = "signingSecret"})
                    .Field<&JWTConfig::SigningSecretBase64Encoded>("SigningSecretBase64Encoded",
                                                                   {.key = "signingSecretBase64Encoded"})
                    .Field<&JWTConfig::PublicKey>("PublicKey", {.key = "publicKey"})
                    .Field<&JWTConfig::JWKsFile>("JWKsFile", {.key = "jwksFile"})
                    .Field<&JWTConfig::JWKsURL>("JWKsURL", {.key = "jwksUrl"})
                    .Field<&JWTConfig::Issuers>("Issuers", {.key = "issuers"})
                    .Field<&JWTConfig::Audience>("Audience", {.key = "audience"}))

OMBRIX_DESCRIBE(OAuthIntrospection, "auth.OAuthIntrospection",
                .Field<&OAuthIntrospection::URL>("URL", {.key = "url"})
                    .Field<&OAuthIntrospection::AuthorizationHeader>("AuthorizationHeader",
                                                                     {.key = "authorizationHeader"})
                    .Field<&OAuthIntrospection::CustomHeaders>("CustomHeaders", {.key = "customHeaders"}))

OMBRIX_DESCRIBE(HMACKey, "auth.HMACKey",
                .Field<&HMACKey::ID>("ID", {.key = "id"}).Field<&HMACKey::Key>("Key", {.key = "key"}))

OMBRIX_DESCRIBE(HMACConfig, "auth.HMACConfig", .Field<&HMACConfig::Inline>("Inline", {.key = "inline"}))

OMBRIX_DESCRIBE(OIDCConfig, "auth.OIDCConfig",
                .Field<&OIDCConfig::Issuer>("Issuer", {.key = "issuer"})
                    .Field<&OIDCConfig::ClientID>("ClientID", {.key = "clientID"})
                    .Field<&OIDCConfig::ClientSecret>("ClientSecret", {.key = "clientSecret"}))

OMBRIX_DESCRIBE(Source, "auth.Source",
                .Field<&Source::LDAP>("LDAP", {.key = "ldap"})
                    .Field<&Source::JWT>("JWT", {.key = "jwt"})
                    .Field<&Source::OAuthIntrospection>("OAuthIntrospection", {.key = "oAuthIntrospection"})
                    .Field<&Source::HMAC>("HMAC", {.key = "hmac"})
                    .Field<&Source::OIDC>("OIDC", {.key = "oidc"}))

}  // namespace ombrix::auth
