/*
 * Supplies the default values and the field descriptions of the plugin middleware records, and
 * also describes the IPStrategy and SourceCriterion records they build on. Defaults are written
 * straight into the record, so they have to be in place before the decoders fill in configured
 * values on top of them. Records for which no defaults function is defined here start from their
 * member initializers alone. The descriptions then connect members to configuration keys, ending
 * with Plugin, which refers to the individual plugin records.
 */
#include "engine/pkg/config/dynamic/plugins.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

// Source is left alone, as it has no default; the two other members are overwritten.
void HMACAuth::SetDefaults() {
  // The member is an optional bool, so after this call it holds true rather than being empty, and
  // a configured false can still replace it.
  ValidateDigest = true;
  // These are the parenthesised pseudo-header names of HTTP message signatures, not real header
  // fields, so the parentheses are part of the names. The assignment replaces the whole list and
  // does not append to it.
  EnforcedHeaders = {"(request-target)", "(created)", "(expires)"};
}

// Only the two names that have a usual value are filled in. Source, BaseDN and the flags keep what
// they held.
void LDAPAuth::SetDefaults() {
  Attribute = "cn";
  // Sets the header name only. ForwardUsername stays as it was, and its initial value is false, so
  // having a name here does not mean that forwarding is switched on.
  ForwardUsernameHeader = "Username";
}

// Gives the query key a non-empty value. OAuthIntrospection has a member of the same name but no
// defaults function, so its key stays empty unless configured.
void JWTAuth::SetDefaults() { TokenQueryKey = "jwt"; }

// Fills in the scopes and builds both nested records from scratch. Whatever StateCookie and
// Session held before is dropped, including a Secret or Domain, so this must not be called on a
// record that has already been configured.
void OIDCAuth::SetDefaults() {
  Scopes = {"openid"};
  // The optional has to be given a value before the assignments below, because using -> on an
  // empty std::optional is undefined behaviour. The fresh record also leaves Domain empty and
  // Secure false.
  StateCookie = OIDCAuthStateCookie{};
  // The text is stored with its %s placeholder; nothing is substituted here. The suffix differs
  // from that of the session name, so filling both with "a" in printf style gives "a-state" and
  // "a-session", two cookies that do not collide even under the same path "/".
  StateCookie->Name = "%s-state";
  StateCookie->MaxAge = 600;
  StateCookie->Path = "/";
  StateCookie->HTTPOnly = true;
  StateCookie->SameSite = "lax";
  // Same order as for the state cookie: create the record first, then set its members. Secret and
  // RealSecret stay empty, so no default secret is provided.
  Session = OIDCAuthSession{};
  Session->Name = "%s-session";
  Session->Expiry = 86400;
  Session->Path = "/";
  Session->HTTPOnly = true;
  // Refresh and Sliding are optional bools that become present and true here, which keeps
  // "configured as false" distinct from "not mentioned" until the defaults are applied.
  Session->Refresh = true;
  Session->Sliding = true;
  Session->SameSite = "lax";
}

// No default criterion: the decoders fill a given criterion into the default record, so a
// default requestHost would make every requestHeaderName or ipStrategy fail as mutually
// exclusive with it. The middleware takes requestHost when the criterion is absent or empty.
void DistributedInFlightReq::SetDefaults() {}

// Average and Period are not assigned and keep their previous values; Burst and SourceCriterion
// are overwritten.
void DistributedRateLimit::SetDefaults() {
  Burst = 1;
  // Makes the criterion present but default-constructed, so later code sees a value in the
  // optional even when the configuration names no criterion. No particular kind of criterion is
  // chosen at this point.
  SourceCriterion = dynamic::SourceCriterion{};
}

// The descriptions mirror the structs by hand: a member added to a struct takes part in its
// defaulted comparison at once but needs its own entry here. Two entries deviate from the plain
// key form. SourceCriterion's IPStrategy has a separate all-lowercase spelling for YAML,
// "ipstrategy", and sets .always. RealSecret of OIDCAuthSession has empty options and so no key,
// in line with its rule of never being serialised; giving it a key would put that at risk.
OMBRIX_DESCRIBE(IPStrategy, "dynamic.IPStrategy",
                .Field<&IPStrategy::Depth>("Depth", {.key = "depth"})
                    .Field<&IPStrategy::ExcludedIPs>("ExcludedIPs", {.key = "excludedIPs"}))

OMBRIX_DESCRIBE(SourceCriterion, "dynamic.SourceCriterion",
                .Field<&SourceCriterion::IPStrategy>("IPStrategy",
                                                     {.key = "ipStrategy", .yaml = "ipstrategy", .always = true})
                    .Field<&SourceCriterion::RequestHeaderName>("RequestHeaderName", {.key = "requestHeaderName"})
                    .Field<&SourceCriterion::RequestHost>("RequestHost", {.key = "requestHost"}))

OMBRIX_DESCRIBE(HMACAuth, "dynamic.HMACAuth",
                .Field<&HMACAuth::Source>("Source", {.key = "source"})
                    .Field<&HMACAuth::ValidateDigest>("ValidateDigest", {.key = "validateDigest"})
                    .Field<&HMACAuth::EnforcedHeaders>("EnforcedHeaders", {.key = "enforcedHeaders"}))

OMBRIX_DESCRIBE(LDAPAuth, "dynamic.LDAPAuth",
                .Field<&LDAPAuth::Source>("Source", {.key = "source"})
                    .Field<&LDAPAuth::BaseDN>("BaseDN", {.key = "baseDN"})
                    .Field<&LDAPAuth::Attribute>("Attribute", {.key = "attribute"})
                    .Field<&LDAPAuth::SearchFilter>("SearchFilter", {.key = "searchFilter"})
                    .Field<&LDAPAuth::ForwardUsername>("ForwardUsername", {.key = "forwardUsername"})
                    .Field<&LDAPAuth::ForwardUsernameHeader>("ForwardUsernameHeader", {.key = "forwardUsernameHeader"})
                    .Field<&LDAPAuth::ForwardAuthorization>("ForwardAuthorization", {.key = "forwardAuthorization"})
                    .Field<&LDAPAuth::WWWAuthenticateHeader>("WWWAuthenticateHeader", {.key = "wwwAuthenticateHeader"})
                    .Field<&LDAPAuth::WWWAuthenticateHeaderRealm>("WWWAuthenticateHeaderRealm",
                                                                  {.key = "wwwAuthenticateHeaderRealm"}))

OMBRIX_DESCRIBE(JWTAuth, "dynamic.JWTAuth",
                .Field<&JWTAuth::Source>("Source", {.key = "source"})
                    .Field<&JWTAuth::TokenQueryKey>("TokenQueryKey", {.key = "tokenQueryKey"})
                    .Field<&JWTAuth::ForwardAuthorization>("ForwardAuthorization", {.key = "forwardAuthorization"})
                    .Field<&JWTAuth::ForwardHeaders>("ForwardHeaders", {.key = "forwardHeaders"})
                    .Field<&JWTAuth::Claims>("Claims", {.key = "claims"}))

OMBRIX_DESCRIBE(OAuthIntrospection, "dynamic.OAuthIntrospection",
                .Field<&OAuthIntrospection::Source>("Source", {.key = "source"})
                    .Field<&OAuthIntrospection::TokenQueryKey>("TokenQueryKey", {.key = "tokenQueryKey"})
                    .Field<&OAuthIntrospection::TokenTypeHint>("TokenTypeHint", {.key = "tokenTypeHint"})
                    .Field<&OAuthIntrospection::ForwardAuthorization>("ForwardAuthorization",
                                                                      {.key = "forwardAuthorization"})
                    .Field<&OAuthIntrospection::ForwardHeaders>("ForwardHeaders", {.key = "forwardHeaders"})
                    .Field<&OAuthIntrospection::Claims>("Claims", {.key = "claims"}))

OMBRIX_DESCRIBE(OIDCAuthStateCookie, "dynamic.OIDCAuthStateCookie",
                .Field<&OIDCAuthStateCookie::Name>("Name", {.key = "name"})
                    .Field<&OIDCAuthStateCookie::Path>("Path", {.key = "path"})
                    .Field<&OIDCAuthStateCookie::Domain>("Domain", {.key = "domain"})
                    .Field<&OIDCAuthStateCookie::MaxAge>("MaxAge", {.key = "maxAge"})
                    .Field<&OIDCAuthStateCookie::SameSite>("SameSite", {.key = "sameSite"})
                    .Field<&OIDCAuthStateCookie::HTTPOnly>("HTTPOnly", {.key = "httpOnly"})
                    .Field<&OIDCAuthStateCookie::Secure>("Secure", {.key = "secure"}))

OMBRIX_DESCRIBE(OIDCAuthSession, "dynamic.OIDCAuthSession",
                .Field<&OIDCAuthSession::Secret>("Secret", {.key = "secret"})
                    .Field<&OIDCAuthSession::RealSecret>("RealSecret", {})
                    .Field<&OIDCAuthSession::Name>("Name", {.key = "name"})
                    .Field<&OIDCAuthSession::Path>("Path", {.key = "path"})
                    .Field<&OIDCAuthSession::Domain>("Domain", {.key = "domain"})
                    .Field<&OIDCAuthSession::Expiry>("Expiry", {.key = "expiry"})
                    .Field<&OIDCAuthSession::SameSite>("SameSite", {.key = "sameSite"})
                    .Field<&OIDCAuthSession::HTTPOnly>("HTTPOnly", {.key = "httpOnly"})
                    .Field<&OIDCAuthSession::Secure>("Secure", {.key = "secure"})
                    .Field<&OIDCAuthSession::Refresh>("Refresh", {.key = "refresh"})
                    .Field<&OIDCAuthSession::Sliding>("Sliding", {.key = "sliding"}))

OMBRIX_DESCRIBE(OIDCAuth, "dynamic.OIDCAuth",
                .Field<&OIDCAuth::Source>("Source", {.key = "source"})
                    .Field<&OIDCAuth::RedirectURL>("RedirectURL", {.key = "redirectUrl"})
                    .Field<&OIDCAuth::LoginURL>("LoginURL", {.key = "loginUrl"})
                    .Field<&OIDCAuth::LogoutURL>("LogoutURL", {.key = "logoutUrl"})
                    .Field<&OIDCAuth::DisableLogin>("DisableLogin", {.key = "disableLogin"})
                    .Field<&OIDCAuth::Scopes>("Scopes", {.key = "scopes"})
                    .Field<&OIDCAuth::AuthParams>("AuthParams", {.key = "authParams"})
                    .Field<&OIDCAuth::StateCookie>("StateCookie", {.key = "stateCookie"})
                    .Field<&OIDCAuth::Session>("Session", {.key = "session"})
                    .Field<&OIDCAuth::ForwardHeaders>("ForwardHeaders", {.key = "forwardHeaders"})
                    .Field<&OIDCAuth::Claims>("Claims", {.key = "claims"}))

OMBRIX_DESCRIBE(DistributedInFlightReq, "dynamic.DistributedInFlightReq",
                .Field<&DistributedInFlightReq::Amount>("Amount", {.key = "amount"})
                    .Field<&DistributedInFlightReq::SourceCriterion>("SourceCriterion", {.key = "sourceCriterion"}))

OMBRIX_DESCRIBE(DistributedRateLimit, "dynamic.DistributedRateLimit",
                .Field<&DistributedRateLimit::Average>("Average", {.key = "average"})
                    .Field<&DistributedRateLimit::Burst>("Burst", {.key = "burst"})
                    .Field<&DistributedRateLimit::Period>("Period", {.key = "period"})
                    .Field<&DistributedRateLimit::SourceCriterion>("SourceCriterion", {.key = "sourceCriterion"}))

OMBRIX_DESCRIBE(ForceCase, "dynamic.ForceCase", .Field<&ForceCase::Headers>("Headers", {.key = "headers"}))

OMBRIX_DESCRIBE(Plugin, "dynamic.Plugin",
                .Field<&Plugin::HMACAuth>("HMACAuth", {.key = "hmacAuth"})
                    .Field<&Plugin::LDAPAuth>("LDAPAuth", {.key = "ldapAuth"})
                    .Field<&Plugin::JWTAuth>("JWTAuth", {.key = "jwtAuth"})
                    .Field<&Plugin::OAuthIntrospection>("OAuthIntrospection", {.key = "oAuthIntrospection"})
                    .Field<&Plugin::OIDCAuth>("OIDCAuth", {.key = "oidcAuth"})
                    .Field<&Plugin::InFlightReq>("InFlightReq", {.key = "inFlightReq"})
                    .Field<&Plugin::RateLimit>("RateLimit", {.key = "rateLimit"})
                    .Field<&Plugin::ForceCase>("ForceCase", {.key = "forceCase"}))

}  // namespace engine::config::dynamic
