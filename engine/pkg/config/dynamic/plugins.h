// Plugin middleware records: authentication by HMAC, LDAP, JWT, OAuth introspection and OpenID
// Connect, cluster-wide limits, and forcing the case of header names.
//
//   dynamic::Plugin p;
//   p.JWTAuth.emplace().SetDefaults();   // TokenQueryKey "jwt"
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"

namespace engine::config::dynamic {

// A default-constructed record is not the same as one with defaults: ValidateDigest is empty and
// EnforcedHeaders has no entries until SetDefaults runs, so the two compare unequal.
struct HMACAuth {
  std::string Source{};
  std::optional<bool> ValidateDigest{};
  types::List<std::string> EnforcedHeaders{};
  void SetDefaults();
  bool operator==(const HMACAuth&) const = default;
};

struct LDAPAuth {
  std::string Source{};
  std::string BaseDN{};
  std::string Attribute{};
  std::string SearchFilter{};
  // Plain bools cannot express "not configured"; an omitted flag and one set to false are the same
  // value here.
  bool ForwardUsername = false;
  std::string ForwardUsernameHeader{};
  bool ForwardAuthorization = false;
  bool WWWAuthenticateHeader = false;
  std::string WWWAuthenticateHeaderRealm{};
  void SetDefaults();
  bool operator==(const LDAPAuth&) const = default;
};

// TokenQueryKey is empty after construction and becomes "jwt" only through SetDefaults.
struct JWTAuth {
  std::string Source{};
  std::string TokenQueryKey{};
  bool ForwardAuthorization = false;
  types::Map<std::string> ForwardHeaders{};
  std::string Claims{};
  void SetDefaults();
  bool operator==(const JWTAuth&) const = default;
};

// Has no SetDefaults, unlike JWTAuth, so generic code cannot assume that each plugin record offers
// one.
struct OAuthIntrospection {
  std::string Source{};
  std::string TokenQueryKey{};
  std::string TokenTypeHint{};
  bool ForwardAuthorization = false;
  types::Map<std::string> ForwardHeaders{};
  std::string Claims{};
  bool operator==(const OAuthIntrospection&) const = default;
};

// Has no defaults function of its own; OIDCAuth::SetDefaults fills it in. A cookie record
// constructed elsewhere starts with an empty Name and Path.
struct OIDCAuthStateCookie {
  std::string Name{};
  std::string Path{};
  std::string Domain{};
  // Optional so that a configured 0 stays distinguishable from an absent value.
  std::optional<std::int64_t> MaxAge{};
  std::string SameSite{};
  std::optional<bool> HTTPOnly{};
  bool Secure = false;
  bool operator==(const OIDCAuthStateCookie&) const = default;
};

// The defaulted comparison covers RealSecret as well, so two sessions that look identical once
// serialised can still compare unequal.
struct OIDCAuthSession {
  std::string Secret{};
  std::string RealSecret{};  // carried by copies, never serialised
  std::string Name{};
  std::string Path{};
  std::string Domain{};
  std::optional<std::int64_t> Expiry{};
  std::string SameSite{};
  std::optional<bool> HTTPOnly{};
  bool Secure = false;
  std::optional<bool> Refresh{};
  std::optional<bool> Sliding{};
  bool operator==(const OIDCAuthSession&) const = default;
};

// SetDefaults on this record also creates and fills the two nested records; without it both
// optionals are empty and must be checked before use.
struct OIDCAuth {
  std::string Source{};
  std::string RedirectURL{};
  std::string LoginURL{};
  std::string LogoutURL{};
  bool DisableLogin = false;
  types::List<std::string> Scopes{};
  types::Map<std::string> AuthParams{};
  std::optional<OIDCAuthStateCookie> StateCookie{};
  std::optional<OIDCAuthSession> Session{};
  types::Map<std::string> ForwardHeaders{};
  std::string Claims{};
  void SetDefaults();
  bool operator==(const OIDCAuth&) const = default;
};

// Its SetDefaults deliberately sets nothing, so an absent criterion remains visible as an empty
// optional.
struct DistributedInFlightReq {
  std::int64_t Amount = 0;
  std::optional<dynamic::SourceCriterion> SourceCriterion{};
  void SetDefaults();
  bool operator==(const DistributedInFlightReq&) const = default;
};

// Burst is 0 after construction but 1 after SetDefaults, which also makes SourceCriterion present.
struct DistributedRateLimit {
  std::int64_t Average = 0;
  std::int64_t Burst = 0;
  types::Duration Period{};
  std::optional<dynamic::SourceCriterion> SourceCriterion{};
  void SetDefaults();
  bool operator==(const DistributedRateLimit&) const = default;
};

struct ForceCase {
  types::List<std::string> Headers{};
  bool operator==(const ForceCase&) const = default;
};

// Exactly one field is meant to be present.
struct Plugin {
  // The dynamic:: qualifier is needed because the member has the same name as its type and would
  // otherwise hide it inside the struct. InFlightReq and RateLimit go without it, since their
  // types are named differently.
  std::optional<dynamic::HMACAuth> HMACAuth{};
  std::optional<dynamic::LDAPAuth> LDAPAuth{};
  std::optional<dynamic::JWTAuth> JWTAuth{};
  std::optional<dynamic::OAuthIntrospection> OAuthIntrospection{};
  std::optional<dynamic::OIDCAuth> OIDCAuth{};
  std::optional<DistributedInFlightReq> InFlightReq{};
  std::optional<DistributedRateLimit> RateLimit{};
  std::optional<dynamic::ForceCase> ForceCase{};
  bool operator==(const Plugin&) const = default;
};

// Overloads are selected by the static type of the pointer, so a record type needs its own
// declaration here to be describable from other source files.
const parser::TypeInfo& DescribeType(const HMACAuth*);
const parser::TypeInfo& DescribeType(const LDAPAuth*);
const parser::TypeInfo& DescribeType(const JWTAuth*);
const parser::TypeInfo& DescribeType(const OAuthIntrospection*);
const parser::TypeInfo& DescribeType(const OIDCAuthStateCookie*);
const parser::TypeInfo& DescribeType(const OIDCAuthSession*);
const parser::TypeInfo& DescribeType(const OIDCAuth*);
const parser::TypeInfo& DescribeType(const DistributedInFlightReq*);
const parser::TypeInfo& DescribeType(const DistributedRateLimit*);
const parser::TypeInfo& DescribeType(const ForceCase*);
const parser::TypeInfo& DescribeType(const Plugin*);

}  // namespace engine::config::dynamic
