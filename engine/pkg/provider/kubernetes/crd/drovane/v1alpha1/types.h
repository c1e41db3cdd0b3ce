// The custom resource kinds of the custom-resource provider, version "v1alpha1" of the group
// "drovane.ombrix.io": HTTP, TCP and UDP routes, middlewares, TLS options, TLS stores and
// weighted or mirroring services. Plain value records (copying is the deep copy) whose specs
// are described for the JSON decoder with the keys the resources are written with.
//
//   auto route = v1alpha1::DecodeIngressRoute(json::parse(text));
//   for (const auto& r : route->Spec.Routes) r.Match;
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/config/dynamic/http_config.h"
#include "engine/pkg/config/dynamic/middlewares.h"
#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/provider/kubernetes/k8s/objects.h"
#include "engine/pkg/provider/kubernetes/k8s/resource_client.h"
#include "engine/pkg/types/domains.h"

namespace engine::provider::kubernetes::crd::v1alpha1 {

namespace dynamic = config::dynamic;
using types::List;

// Group and version feed both the resource names below and the apiVersion that the encoder writes,
// so the two cannot drift apart. Being constexpr, they are ready when the resource names are built
// during static initialisation.
inline constexpr std::string_view kGroupName = "drovane.ombrix.io";
// Also the name of the enclosing namespace; a change here does not rename that, nor the type names
// in the describe tables.
inline constexpr std::string_view kVersion = "v1alpha1";

// A reference to a Kubernetes Service or a DrovaneService, shared by every service position.
struct LoadBalancerSpec {
  std::string Name{};
  std::string Kind{};
  std::string Namespace{};
  // Empty when the resource does not set it, which stays distinct from a Sticky that is present
  // with default contents.
  std::optional<dynamic::Sticky> Sticky{};
  // A plain integer, so a missing port and a written 0 look the same to the reader. The TCP and
  // UDP services follow the same rule.
  std::int32_t Port = 0;
  std::string Scheme{};
  std::string Strategy{};
  // Three states: unset, true and false. Code that reads it must choose its own default for unset
  // instead of treating it as false.
  std::optional<bool> PassHostHeader{};
  std::optional<dynamic::ResponseForwarding> ResponseForwarding{};
  // Optional so that "no weight given" can be told from a weight of 0; test it before reading the
  // value.
  std::optional<std::int64_t> Weight{};
  // Compares member by member, nested records included, so a new field takes part without further
  // code. An unset optional differs from one holding a default: PassHostHeader unset is not equal
  // to PassHostHeader false.
  bool operator==(const LoadBalancerSpec&) const = default;
};

// An entry of a route's or a weighted service's list. The wrapper exists only in C++: in JSON the
// reference's keys stand directly in the entry, while code reads them as
// service.LoadBalancerSpec.Name.
struct Service {
  // The type is qualified because the member has the same name. Without v1alpha1:: the name would
  // change its meaning inside the struct, which compilers may reject. The same holds for the other
  // qualified members below.
  v1alpha1::LoadBalancerSpec LoadBalancerSpec{};  // inline
  bool operator==(const Service&) const = default;
};

// Names a middleware instead of containing it. An empty Namespace means that none was written; no
// default is filled in here, so the code that resolves the reference has to pick one.
struct MiddlewareRef {
  std::string Name{};
  std::string Namespace{};
  bool operator==(const MiddlewareRef&) const = default;
};

// One HTTP rule with its targets. Match is kept as raw text and is not parsed at this level.
struct Route {
  std::string Match{};
  std::string Kind{};
  // 0 stands both for a missing priority and for a written 0.
  std::int64_t Priority = 0;
  List<Service> Services{};
  List<MiddlewareRef> Middlewares{};
  bool operator==(const Route&) const = default;
};

// Has the same fields as TLSStoreRef and the two TCP reference types, but each is a type of its
// own, so a reference to options cannot be passed where a store is expected.
struct TLSOptionRef {
  std::string Name{};
  std::string Namespace{};
  bool operator==(const TLSOptionRef&) const = default;
};

struct TLSStoreRef {
  std::string Name{};
  std::string Namespace{};
  bool operator==(const TLSStoreRef&) const = default;
};

// TLS settings of an HTTP route. Options and Store are optional, so a missing reference differs
// from one whose name is empty.
struct TLS {
  std::string SecretName{};
  std::optional<TLSOptionRef> Options{};
  std::optional<TLSStoreRef> Store{};
  std::string CertResolver{};
  List<types::Domain> Domains{};
  bool operator==(const TLS&) const = default;
};

struct IngressRouteSpec {
  List<Route> Routes{};
  List<std::string> EntryPoints{};
  // Whether this is set is information in itself: a TLS record with all fields empty is not the
  // same as no TLS record.
  std::optional<v1alpha1::TLS> TLS{};
  bool operator==(const IngressRouteSpec&) const = default;
};

// Does not embed LoadBalancerSpec: a TCP service has no kind, scheme, strategy or sticky setting,
// so code written for HTTP services cannot take it.
struct ServiceTCP {
  std::string Name{};
  std::string Namespace{};
  std::int32_t Port = 0;
  std::optional<std::int64_t> Weight{};
  // Unset and 0 are distinct. The type is signed, so a negative value can be held as well.
  std::optional<std::int64_t> TerminationDelay{};
  bool operator==(const ServiceTCP&) const = default;
};

// Unlike the HTTP Route it has no kind, priority or middlewares.
struct RouteTCP {
  std::string Match{};
  List<ServiceTCP> Services{};
  bool operator==(const RouteTCP&) const = default;
};

struct TLSOptionTCPRef {
  std::string Name{};
  std::string Namespace{};
  bool operator==(const TLSOptionTCPRef&) const = default;
};

struct TLSStoreTCPRef {
  std::string Name{};
  std::string Namespace{};
  bool operator==(const TLSStoreTCPRef&) const = default;
};

// The fields of TLS plus Passthrough, with the TCP reference types in place of the HTTP ones. A
// field added to one of the two records does not appear in the other.
struct TLSTCP {
  std::string SecretName{};
  bool Passthrough = false;
  std::optional<TLSOptionTCPRef> Options{};
  std::optional<TLSStoreTCPRef> Store{};
  std::string CertResolver{};
  List<types::Domain> Domains{};
  bool operator==(const TLSTCP&) const = default;
};

struct IngressRouteTCPSpec {
  List<RouteTCP> Routes{};
  List<std::string> EntryPoints{};
  std::optional<TLSTCP> TLS{};
  bool operator==(const IngressRouteTCPSpec&) const = default;
};

// ServiceTCP without the termination delay.
struct ServiceUDP {
  std::string Name{};
  std::string Namespace{};
  std::int32_t Port = 0;
  std::optional<std::int64_t> Weight{};
  bool operator==(const ServiceUDP&) const = default;
};

// Has no Match, so a UDP route carries nothing but its services.
struct RouteUDP {
  List<ServiceUDP> Services{};
  bool operator==(const RouteUDP&) const = default;
};

struct IngressRouteUDPSpec {
  List<RouteUDP> Routes{};
  List<std::string> EntryPoints{};
  bool operator==(const IngressRouteUDPSpec&) const = default;
};

// Holds references, not specs. That is what lets MiddlewareSpec contain a Chain without containing
// itself.
struct Chain {
  List<MiddlewareRef> Middlewares{};
  bool operator==(const Chain&) const = default;
};

struct ErrorPage {
  List<std::string> Status{};
  // Held by value, so a missing service shows up as a reference with an empty Name, not as an
  // unset optional.
  v1alpha1::Service Service{};
  std::string Query{};
  bool operator==(const ErrorPage&) const = default;
};

struct BasicAuth {
  std::string Secret{};
  std::string Realm{};
  bool RemoveHeader = false;
  std::string HeaderField{};
  bool operator==(const BasicAuth&) const = default;
};

struct DigestAuth {
  std::string Secret{};
  bool RemoveHeader = false;
  std::string Realm{};
  std::string HeaderField{};
  bool operator==(const DigestAuth&) const = default;
};

struct ClientTLS {
  std::string CASecret{};
  bool CAOptional = false;
  std::string CertSecret{};
  bool InsecureSkipVerify = false;
  bool operator==(const ClientTLS&) const = default;
};

// The TLS settings are of the type ClientTLS, not the TLS record that routes use.
struct ForwardAuth {
  std::string Address{};
  bool TrustForwardHeader = false;
  List<std::string> AuthResponseHeaders{};
  std::optional<ClientTLS> TLS{};
  bool operator==(const ForwardAuth&) const = default;
};

// One optional per middleware type. The record does not limit how many are set, so readers must
// cope with none or several. Chain, Errors, BasicAuth, DigestAuth and ForwardAuth use records of
// this header; the others are the dynamic configuration's own types, so a change to one of those
// also changes what this resource accepts.
struct MiddlewareSpec {
  std::optional<dynamic::AddPrefix> AddPrefix{};
  std::optional<dynamic::StripPrefix> StripPrefix{};
  std::optional<dynamic::StripPrefixRegex> StripPrefixRegex{};
  std::optional<dynamic::ReplacePath> ReplacePath{};
  std::optional<dynamic::ReplacePathRegex> ReplacePathRegex{};
  std::optional<v1alpha1::Chain> Chain{};
  std::optional<dynamic::IPWhiteList> IPWhiteList{};
  std::optional<dynamic::Headers> Headers{};
  std::optional<ErrorPage> Errors{};
  std::optional<dynamic::RateLimit> RateLimit{};
  std::optional<dynamic::RedirectRegex> RedirectRegex{};
  std::optional<dynamic::RedirectScheme> RedirectScheme{};
  std::optional<v1alpha1::BasicAuth> BasicAuth{};
  std::optional<v1alpha1::DigestAuth> DigestAuth{};
  std::optional<v1alpha1::ForwardAuth> ForwardAuth{};
  std::optional<dynamic::InFlightReq> InFlightReq{};
  std::optional<dynamic::Buffering> Buffering{};
  std::optional<dynamic::CircuitBreaker> CircuitBreaker{};
  std::optional<dynamic::Compress> Compress{};
  std::optional<dynamic::PassTLSClientCert> PassTLSClientCert{};
  std::optional<dynamic::Retry> Retry{};
  std::optional<dynamic::ContentType> ContentType{};
  std::optional<dynamic::Plugin> Plugin{};
  bool operator==(const MiddlewareSpec&) const = default;
};

// Embedded by value in TLSOptionSpec, so leaving it out and giving it empty both end as no secret
// names and an empty type.
struct ClientAuth {
  List<std::string> SecretNames{};
  std::string ClientAuthType{};
  bool operator==(const ClientAuth&) const = default;
};

// Versions, cipher suites and curves stay the strings that were written; whether they name
// something real has to be checked by whoever uses them.
struct TLSOptionSpec {
  std::string MinVersion{};
  std::string MaxVersion{};
  List<std::string> CipherSuites{};
  List<std::string> CurvePreferences{};
  v1alpha1::ClientAuth ClientAuth{};
  bool SniStrict = false;
  bool PreferServerCipherSuites = false;
  bool operator==(const TLSOptionSpec&) const = default;
};

struct DefaultCertificate {
  std::string SecretName{};
  bool operator==(const DefaultCertificate&) const = default;
};

struct TLSStoreSpec {
  v1alpha1::DefaultCertificate DefaultCertificate{};
  bool operator==(const TLSStoreSpec&) const = default;
};

// Each entry is a full Service, so its weight is the optional one inside LoadBalancerSpec.
struct WeightedRoundRobin {
  List<Service> Services{};
  std::optional<dynamic::Sticky> Sticky{};
  bool operator==(const WeightedRoundRobin&) const = default;
};

// A service reference with a share beside it, both in one flat JSON object:
// {"name":"copy","port":80,"percent":10}.
struct MirrorService {
  v1alpha1::LoadBalancerSpec LoadBalancerSpec{};  // inline
  // The type sets no range, and a missing value reads as 0.
  std::int64_t Percent = 0;
  bool operator==(const MirrorService&) const = default;
};

// The embedded reference is the main service, and Mirrors lists the further ones.
struct Mirroring {
  v1alpha1::LoadBalancerSpec LoadBalancerSpec{};  // inline
  // Its key is "MaxBodySize", capitals included, and nothing else.
  std::optional<std::int64_t> MaxBodySize{};
  List<MirrorService> Mirrors{};
  bool operator==(const Mirroring&) const = default;
};

// Both members may be set, or neither; the type does not force a choice.
struct ServiceSpec {
  std::optional<WeightedRoundRobin> Weighted{};
  std::optional<v1alpha1::Mirroring> Mirroring{};
  bool operator==(const ServiceSpec&) const = default;
};

// The kinds: type header, object metadata and spec. Copies are deep.
#define OMBRIX_CRD_KIND(KIND, SPEC)                                 \
  struct KIND {                                                     \
    static constexpr std::string_view kKind = #KIND;                \
    k8s::TypeMeta Type{};                                           \
    k8s::ObjectMeta Metadata{};                                     \
    SPEC Spec{};                                                    \
    KIND DeepCopy() const { return *this; }                         \
    bool operator==(const KIND&) const = default;                   \
  };                                                                \
  platform::core::Status FromJSON(const json::value& v, KIND& out); \
  json::value ToJSON(const KIND& obj);

// The first argument is also the text of kKind, which goes into encoded objects and error
// messages, so renaming a struct changes the kind that is written. A new kind needs a line here,
// one in the codec list of the source file and a resource name below.
OMBRIX_CRD_KIND(IngressRoute, IngressRouteSpec)
OMBRIX_CRD_KIND(IngressRouteTCP, IngressRouteTCPSpec)
OMBRIX_CRD_KIND(IngressRouteUDP, IngressRouteUDPSpec)
OMBRIX_CRD_KIND(Middleware, MiddlewareSpec)
OMBRIX_CRD_KIND(TLSOption, TLSOptionSpec)
OMBRIX_CRD_KIND(TLSStore, TLSStoreSpec)
OMBRIX_CRD_KIND(DrovaneService, ServiceSpec)
#undef OMBRIX_CRD_KIND

// The plural resource names, as the API paths write them.
inline const k8s::GroupVersionResource kIngressRoutes{std::string(kGroupName), std::string(kVersion), "ingressroutes"};
// Plural and all in lower case, unlike the kind: objects of kind IngressRouteTCP are served as
// "ingressroutetcps". The two spellings are kept separately, so a rename has to touch both.
inline const k8s::GroupVersionResource kIngressRouteTCPs{std::string(kGroupName), std::string(kVersion),
                                                         "ingressroutetcps"};
inline const k8s::GroupVersionResource kIngressRouteUDPs{std::string(kGroupName), std::string(kVersion),
                                                         "ingressrouteudps"};
inline const k8s::GroupVersionResource kMiddlewares{std::string(kGroupName), std::string(kVersion), "middlewares"};
inline const k8s::GroupVersionResource kTLSOptions{std::string(kGroupName), std::string(kVersion), "tlsoptions"};
inline const k8s::GroupVersionResource kTLSStores{std::string(kGroupName), std::string(kVersion), "tlsstores"};
inline const k8s::GroupVersionResource kDrovaneServices{std::string(kGroupName), std::string(kVersion),
                                                        "drovaneservices"};

// The body names parser before the alias below exists. That works because a macro body is only
// looked up where it is expanded, so the alias must stay above the first use.
#define OMBRIX_CRD_DESCRIBE(T) const parser::TypeInfo& DescribeType(const T*);
namespace parser = config::parser;
// Covers the specs and the records inside them. The pointer parameter only selects the overload by
// type. The kinds themselves are missing on purpose, as their envelope is decoded by hand and only
// Spec goes through the parser. A new record used in a spec needs a line here and a table in the
// source file.
OMBRIX_CRD_DESCRIBE(LoadBalancerSpec)
OMBRIX_CRD_DESCRIBE(Service)
OMBRIX_CRD_DESCRIBE(MiddlewareRef)
OMBRIX_CRD_DESCRIBE(Route)
OMBRIX_CRD_DESCRIBE(TLSOptionRef)
OMBRIX_CRD_DESCRIBE(TLSStoreRef)
OMBRIX_CRD_DESCRIBE(TLS)
OMBRIX_CRD_DESCRIBE(IngressRouteSpec)
OMBRIX_CRD_DESCRIBE(ServiceTCP)
OMBRIX_CRD_DESCRIBE(RouteTCP)
OMBRIX_CRD_DESCRIBE(TLSOptionTCPRef)
OMBRIX_CRD_DESCRIBE(TLSStoreTCPRef)
OMBRIX_CRD_DESCRIBE(TLSTCP)
OMBRIX_CRD_DESCRIBE(IngressRouteTCPSpec)
OMBRIX_CRD_DESCRIBE(ServiceUDP)
OMBRIX_CRD_DESCRIBE(RouteUDP)
OMBRIX_CRD_DESCRIBE(IngressRouteUDPSpec)
OMBRIX_CRD_DESCRIBE(Chain)
OMBRIX_CRD_DESCRIBE(ErrorPage)
OMBRIX_CRD_DESCRIBE(BasicAuth)
OMBRIX_CRD_DESCRIBE(DigestAuth)
OMBRIX_CRD_DESCRIBE(ClientTLS)
OMBRIX_CRD_DESCRIBE(ForwardAuth)
OMBRIX_CRD_DESCRIBE(MiddlewareSpec)
OMBRIX_CRD_DESCRIBE(ClientAuth)
OMBRIX_CRD_DESCRIBE(TLSOptionSpec)
OMBRIX_CRD_DESCRIBE(DefaultCertificate)
OMBRIX_CRD_DESCRIBE(TLSStoreSpec)
OMBRIX_CRD_DESCRIBE(WeightedRoundRobin)
OMBRIX_CRD_DESCRIBE(MirrorService)
OMBRIX_CRD_DESCRIBE(Mirroring)
OMBRIX_CRD_DESCRIBE(ServiceSpec)
#undef OMBRIX_CRD_DESCRIBE

}  // namespace engine::provider::kubernetes::crd::v1alpha1
