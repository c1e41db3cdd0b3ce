// The records of the middleware kinds, one per kind (and the records they hold), without the
// Middleware aggregate that holds one of each: a unit that builds one kind of middleware names
// its record here and does not parse every kind's std::optional and the plugin records.
//
//   dynamic::StripPrefix config{.Prefixes = {"/api"}, .ForceSlash = true};
//   auto h = stripprefix::New(ctx, next, config, "strip@file");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pkg/config/dynamic/source_criterion.h"
#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"

namespace engine::config::dynamic {

// As in the other records of this header, equality is defaulted and compares member by member, so
// a new member takes part without further edits.
struct AddPrefix {
  std::string Prefix{};
  bool operator==(const AddPrefix&) const = default;
};

// The two ways to get a record differ: StripPrefix{} has ForceSlash false, and after SetDefaults
// it is true. Code that builds the record directly and wants the default has to call SetDefaults
// or set the flag itself.
struct StripPrefix {
  types::List<std::string> Prefixes{};
  bool ForceSlash = false;
  // Overwrites whatever is there, so it belongs before configured values are applied; called later
  // it would turn a configured false back into true.
  void SetDefaults() { ForceSlash = true; }
  bool operator==(const StripPrefix&) const = default;
};

// The patterns are kept as text and not compiled here, so a malformed one can be stored, copied
// and compared like any other.
struct StripPrefixRegex {
  types::List<std::string> Regex{};
  bool operator==(const StripPrefixRegex&) const = default;
};

struct ReplacePath {
  std::string Path{};
  bool operator==(const ReplacePath&) const = default;
};

// An empty Replacement is also the initial value, so "replace with nothing" and "no replacement
// given" look alike.
struct ReplacePathRegex {
  std::string Regex{};
  std::string Replacement{};
  bool operator==(const ReplacePathRegex&) const = default;
};

// Entries are text and not records: copying a chain copies no middleware, and nothing here checks
// that an entry exists or that a chain does not lead back to itself.
struct Chain {
  types::List<std::string> Middlewares{};
  bool operator==(const Chain&) const = default;
};

struct IPWhiteList {
  types::List<std::string> SourceRange{};
  // Qualified with dynamic:: because the member hides the type of the same name. An absent
  // strategy and a present one with nothing set are unequal.
  std::optional<dynamic::IPStrategy> IPStrategy{};
  bool operator==(const IPWhiteList&) const = default;
};

// All members start empty, false or zero and there is no SetDefaults, so an untouched record
// equals Headers{}. The flags and numbers are plain values, and a setting left out cannot be told
// from an explicit false or 0.
struct Headers {
  types::Map<std::string> CustomRequestHeaders{};
  types::Map<std::string> CustomResponseHeaders{};
  bool AccessControlAllowCredentials = false;
  types::List<std::string> AccessControlAllowHeaders{};
  types::List<std::string> AccessControlAllowMethods{};
  // Separate from AccessControlAllowOriginList: both can be filled at once, and the record neither
  // merges them nor picks one. The same origin written in one or the other gives unequal records.
  std::string AccessControlAllowOrigin{};
  types::List<std::string> AccessControlAllowOriginList{};
  types::List<std::string> AccessControlExposeHeaders{};
  // Signed and starting at 0, so an explicit 0 is the same as not given, and the type does not
  // exclude negative values. STSSeconds behaves alike.
  std::int64_t AccessControlMaxAge = 0;
  bool AddVaryHeader = false;
  types::List<std::string> AllowedHosts{};
  types::List<std::string> HostsProxyHeaders{};
  bool SSLRedirect = false;
  bool SSLTemporaryRedirect = false;
  std::string SSLHost{};
  types::Map<std::string> SSLProxyHeaders{};
  bool SSLForceHost = false;
  std::int64_t STSSeconds = 0;
  bool STSIncludeSubdomains = false;
  bool STSPreload = false;
  bool ForceSTSHeader = false;
  bool FrameDeny = false;
  // Independent of FrameDeny: setting this text does not change the flag, and code that reads the
  // record sees both. CustomBrowserXSSValue and BrowserXSSFilter stand side by side in the same
  // way.
  std::string CustomFrameOptionsValue{};
  bool ContentTypeNosniff = false;
  bool BrowserXSSFilter = false;
  std::string CustomBrowserXSSValue{};
  std::string ContentSecurityPolicy{};
  std::string PublicKey{};
  std::string ReferrerPolicy{};
  std::string FeaturePolicy{};
  bool IsDevelopment = false;

  // The three member tests need an existing record and leave it unchanged. For a record held in an
  // optional, go through the free functions below.
  bool HasCustomHeadersDefined() const;
  bool HasCorsHeadersDefined() const;
  bool HasSecureHeadersDefined() const;
  bool operator==(const Headers&) const = default;
};

// The three tests of a Headers record that may be absent (absent: false).
bool HasCustomHeadersDefined(const Headers* h);
// With an optional o, pass o ? &*o : nullptr. A false does not tell an absent record from one
// without such headers. Inside a Headers method an unqualified call finds the member of the same
// name first, so the free function has to be named with its namespace there.
bool HasCorsHeadersDefined(const Headers* h);
bool HasSecureHeadersDefined(const Headers* h);

// Status holds text and not numbers, so nothing here parses or normalises the entries, and two
// lists compare by how the entries are spelled.
struct ErrorPage {
  types::List<std::string> Status{};
  std::string Service{};
  std::string Query{};
  bool operator==(const ErrorPage&) const = default;
};

// Before SetDefaults runs, Average and Burst are 0 and SourceCriterion is absent. Code that builds
// the record with designated initializers does not get the defaults on its own.
struct RateLimit {
  std::int64_t Average = 0;
  // A duration type, unlike the text intervals of the HTTP health check, so the text form has to
  // be converted before it is stored here.
  types::Duration Period{};
  std::int64_t Burst = 0;
  std::optional<dynamic::SourceCriterion> SourceCriterion{};
  void SetDefaults();
  bool operator==(const RateLimit&) const = default;
};

struct RedirectRegex {
  std::string Regex{};
  std::string Replacement{};
  bool Permanent = false;
  bool operator==(const RedirectRegex&) const = default;
};

// Port is text: an empty string is the unset state and differs from "0". Permanent starts false,
// as it does in RedirectRegex.
struct RedirectScheme {
  std::string Scheme{};
  std::string Port{};
  bool Permanent = false;
  bool operator==(const RedirectScheme&) const = default;
};

// User entries, one text each.
using Users = types::List<std::string>;

struct BasicAuth {
  // The alias is qualified because the member has the same name and would hide it inside the
  // class.
  dynamic::Users Users{};
  // Only the text of this member is compared: two records stay equal when the content of the named
  // file changes, so == does not notice such an edit. Users and UsersFile can both be filled.
  std::string UsersFile{};
  std::string Realm{};
  bool RemoveHeader = false;
  std::string HeaderField{};
  bool operator==(const BasicAuth&) const = default;
};

// Has the same members as BasicAuth, but RemoveHeader comes before Realm. Designated initializers
// must follow that order, so an initializer copied from a BasicAuth that names both does not
// compile here until the two are swapped.
struct DigestAuth {
  dynamic::Users Users{};
  std::string UsersFile{};
  bool RemoveHeader = false;
  std::string Realm{};
  std::string HeaderField{};
  bool operator==(const DigestAuth&) const = default;
};

// CAOptional and InsecureSkipVerify start false and have to be turned on explicitly. Key is an
// ordinary string, so each copy of the record carries the key text with it.
struct ClientTLS {
  std::string CA{};
  bool CAOptional = false;
  std::string Cert{};
  std::string Key{};
  bool InsecureSkipVerify = false;

  bool operator==(const ClientTLS&) const = default;
};

struct ForwardAuth {
  std::string Address{};
  // Absent and present-but-empty are different states: ForwardAuth{} does not equal a record whose
  // TLS was only emplaced.
  std::optional<ClientTLS> TLS{};
  bool TrustForwardHeader = false;
  types::List<std::string> AuthResponseHeaders{};
  bool operator==(const ForwardAuth&) const = default;
};

// Unlike RateLimit it has no SetDefaults, so Amount stays 0 until it is assigned.
struct InFlightReq {
  std::int64_t Amount = 0;
  std::optional<dynamic::SourceCriterion> SourceCriterion{};
  bool operator==(const InFlightReq&) const = default;
};

// The four sizes are independent signed numbers, each 0 until set. Nothing here keeps a Mem value
// below its Max counterpart or rejects a negative one.
struct Buffering {
  std::int64_t MaxRequestBodyBytes = 0;
  std::int64_t MemRequestBodyBytes = 0;
  std::int64_t MaxResponseBodyBytes = 0;
  std::int64_t MemResponseBodyBytes = 0;
  std::string RetryExpression{};
  bool operator==(const Buffering&) const = default;
};

struct CircuitBreaker {
  std::string Expression{};
  bool operator==(const CircuitBreaker&) const = default;
};

// With no types listed it is still a usable value: an optional holding Compress{} differs from an
// empty optional.
struct Compress {
  types::List<std::string> ExcludedContentTypes{};
  bool operator==(const Compress&) const = default;
};

// The record's name has a capital L in "CLient".
struct TLSCLientCertificateDNInfo {
  // Seven independent flags, all false at first. A default record therefore selects nothing, which
  // is still different from an absent Subject or Issuer.
  bool Country = false;
  bool Province = false;
  bool Locality = false;
  bool Organization = false;
  bool CommonName = false;
  bool SerialNumber = false;
  bool DomainComponent = false;
  bool operator==(const TLSCLientCertificateDNInfo&) const = default;
};

struct TLSClientCertificateInfo {
  bool NotAfter = false;
  bool NotBefore = false;
  bool Sans = false;
  // Subject and Issuer share one record type but are held separately, so flags set in one have no
  // effect on the other, and a flag added to the type appears in both.
  std::optional<TLSCLientCertificateDNInfo> Subject{};
  std::optional<TLSCLientCertificateDNInfo> Issuer{};
  // Not the flag of the same name inside Subject and Issuer: there are three separate SerialNumber
  // settings, and this one belongs to the certificate information itself.
  bool SerialNumber = false;
  bool operator==(const TLSClientCertificateInfo&) const = default;
};

// PEM and Info do not exclude each other; both can be set, or neither.
struct PassTLSClientCert {
  bool PEM = false;
  std::optional<TLSClientCertificateInfo> Info{};
  bool operator==(const PassTLSClientCert&) const = default;
};

// Attempts is 0 until assigned, and no SetDefaults supplies another number.
struct Retry {
  std::int64_t Attempts = 0;
  bool operator==(const Retry&) const = default;
};

struct ContentType {
  bool AutoDetect = false;
  bool operator==(const ContentType&) const = default;
};

// Each record above has its own overload. Pointers to unrelated records do not convert into one
// another, so a new record without an overload fails to compile where it is described instead of
// picking up another record's table.
const parser::TypeInfo& DescribeType(const AddPrefix*);
const parser::TypeInfo& DescribeType(const StripPrefix*);
const parser::TypeInfo& DescribeType(const StripPrefixRegex*);
const parser::TypeInfo& DescribeType(const ReplacePath*);
const parser::TypeInfo& DescribeType(const ReplacePathRegex*);
const parser::TypeInfo& DescribeType(const Chain*);
const parser::TypeInfo& DescribeType(const IPWhiteList*);
const parser::TypeInfo& DescribeType(const Headers*);
const parser::TypeInfo& DescribeType(const ErrorPage*);
const parser::TypeInfo& DescribeType(const RateLimit*);
const parser::TypeInfo& DescribeType(const RedirectRegex*);
const parser::TypeInfo& DescribeType(const RedirectScheme*);
const parser::TypeInfo& DescribeType(const BasicAuth*);
const parser::TypeInfo& DescribeType(const DigestAuth*);
const parser::TypeInfo& DescribeType(const ClientTLS*);
const parser::TypeInfo& DescribeType(const ForwardAuth*);
const parser::TypeInfo& DescribeType(const InFlightReq*);
const parser::TypeInfo& DescribeType(const Buffering*);
const parser::TypeInfo& DescribeType(const CircuitBreaker*);
const parser::TypeInfo& DescribeType(const Compress*);
const parser::TypeInfo& DescribeType(const TLSCLientCertificateDNInfo*);
const parser::TypeInfo& DescribeType(const TLSClientCertificateInfo*);
const parser::TypeInfo& DescribeType(const PassTLSClientCert*);
const parser::TypeInfo& DescribeType(const Retry*);
const parser::TypeInfo& DescribeType(const ContentType*);

}  // namespace engine::config::dynamic
