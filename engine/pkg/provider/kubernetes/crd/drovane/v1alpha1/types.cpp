/*
 * Turns the seven custom resource kinds into JSON and back. The describe tables name the key of
 * each spec field, and the two templates below them handle the envelope around a spec: DecodeKind
 * reads type header, metadata and spec in that order, and EncodeKind builds the same shape again.
 * Both hand the spec to the config parser, which walks the tables, so a spec field needs no code
 * of its own here. The codec macro at the end stamps out one FromJSON and one ToJSON overload per
 * kind, and callers reach the templates through these. Nothing is shared between calls except the
 * tables.
 */
#include "engine/pkg/provider/kubernetes/crd/drovane/v1alpha1/types.h"

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "platform/json/json.h"

namespace engine::provider::kubernetes::crd::v1alpha1 {

// Each table binds a member to its key, and the key is the contract with resources already
// written: renaming a member is harmless, changing a key is not. A field marked embedded has no
// key, because its own fields sit directly in the parent object: {"name":"web","port":80} fills
// Service::LoadBalancerSpec.Name and .Port. So Mirroring and MirrorService must not reuse a key of
// LoadBalancerSpec. The flags differ between lookalikes: TLSTCP marks five of its six fields
// always and TLS marks none, so do not copy one table over the other.
OMBRIX_DESCRIBE(LoadBalancerSpec, "v1alpha1.LoadBalancerSpec",
                .Field<&LoadBalancerSpec::Name>("Name", {.key = "name"})
                    .Field<&LoadBalancerSpec::Kind>("Kind", {.key = "kind"})
                    .Field<&LoadBalancerSpec::Namespace>("Namespace", {.key = "namespace"})
                    .Field<&LoadBalancerSpec::Sticky>("Sticky", {.key = "sticky"})
                    .Field<&LoadBalancerSpec::Port>("Port", {.key = "port"})
                    .Field<&LoadBalancerSpec::Scheme>("Scheme", {.key = "scheme"})
                    .Field<&LoadBalancerSpec::Strategy>("Strategy", {.key = "strategy"})
                    .Field<&LoadBalancerSpec::PassHostHeader>("PassHostHeader", {.key = "passHostHeader"})
                    .Field<&LoadBalancerSpec::ResponseForwarding>("ResponseForwarding", {.key = "responseForwarding"})
                    .Field<&LoadBalancerSpec::Weight>("Weight", {.key = "weight"}))

OMBRIX_DESCRIBE(Service, "v1alpha1.Service", .Field<&Service::LoadBalancerSpec>("LoadBalancerSpec", {.embedded = true}))

OMBRIX_DESCRIBE(MiddlewareRef, "v1alpha1.MiddlewareRef",
                .Field<&MiddlewareRef::Name>("Name", {.key = "name"})
                    .Field<&MiddlewareRef::Namespace>("Namespace", {.key = "namespace"}))

OMBRIX_DESCRIBE(Route, "v1alpha1.Route",
                .Field<&Route::Match>("Match", {.key = "match"})
                    .Field<&Route::Kind>("Kind", {.key = "kind"})
                    .Field<&Route::Priority>("Priority", {.key = "priority"})
                    .Field<&Route::Services>("Services", {.key = "services"})
                    .Field<&Route::Middlewares>("Middlewares", {.key = "middlewares"}))

OMBRIX_DESCRIBE(TLSOptionRef, "v1alpha1.TLSOptionRef",
                .Field<&TLSOptionRef::Name>("Name", {.key = "name"})
                    .Field<&TLSOptionRef::Namespace>("Namespace", {.key = "namespace"}))

OMBRIX_DESCRIBE(TLSStoreRef, "v1alpha1.TLSStoreRef",
                .Field<&TLSStoreRef::Name>("Name", {.key = "name"})
                    .Field<&TLSStoreRef::Namespace>("Namespace", {.key = "namespace"}))

OMBRIX_DESCRIBE(TLS, "v1alpha1.TLS",
                .Field<&TLS::SecretName>("SecretName", {.key = "secretName"})
                    .Field<&TLS::Options>("Options", {.key = "options"})
                    .Field<&TLS::Store>("Store", {.key = "store"})
                    .Field<&TLS::CertResolver>("CertResolver", {.key = "certResolver"})
                    .Field<&TLS::Domains>("Domains", {.key = "domains"}))

OMBRIX_DESCRIBE(IngressRouteSpec, "v1alpha1.IngressRouteSpec",
                .Field<&IngressRouteSpec::Routes>("Routes", {.key = "routes"})
                    .Field<&IngressRouteSpec::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&IngressRouteSpec::TLS>("TLS", {.key = "tls"}))

OMBRIX_DESCRIBE(ServiceTCP, "v1alpha1.ServiceTCP",
                .Field<&ServiceTCP::Name>("Name", {.key = "name"})
                    .Field<&ServiceTCP::Namespace>("Namespace", {.key = "namespace"})
                    .Field<&ServiceTCP::Port>("Port", {.key = "port"})
                    .Field<&ServiceTCP::Weight>("Weight", {.key = "weight"})
                    .Field<&ServiceTCP::TerminationDelay>("TerminationDelay", {.key = "terminationDelay"}))

OMBRIX_DESCRIBE(
    RouteTCP, "v1alpha1.RouteTCP",
    .Field<&RouteTCP::Match>("Match", {.key = "match"}).Field<&RouteTCP::Services>("Services", {.key = "services"}))

OMBRIX_DESCRIBE(TLSOptionTCPRef, "v1alpha1.TLSOptionTCPRef",
                .Field<&TLSOptionTCPRef::Name>("Name", {.key = "name"})
                    .Field<&TLSOptionTCPRef::Namespace>("Namespace", {.key = "namespace"}))

OMBRIX_DESCRIBE(TLSStoreTCPRef, "v1alpha1.TLSStoreTCPRef",
                .Field<&TLSStoreTCPRef::Name>("Name", {.key = "name"})
                    .Field<&TLSStoreTCPRef::Namespace>("Namespace", {.key = "namespace"}))

OMBRIX_DESCRIBE(TLSTCP, "v1alpha1.TLSTCP",
                .Field<&TLSTCP::SecretName>("SecretName", {.key = "secretName", .always = true})
                    .Field<&TLSTCP::Passthrough>("Passthrough", {.key = "passthrough", .always = true})
                    .Field<&TLSTCP::Options>("Options", {.key = "options", .always = true})
                    .Field<&TLSTCP::Store>("Store", {.key = "store", .always = true})
                    .Field<&TLSTCP::CertResolver>("CertResolver", {.key = "certResolver", .always = true})
                    .Field<&TLSTCP::Domains>("Domains", {.key = "domains"}))

OMBRIX_DESCRIBE(IngressRouteTCPSpec, "v1alpha1.IngressRouteTCPSpec",
                .Field<&IngressRouteTCPSpec::Routes>("Routes", {.key = "routes"})
                    .Field<&IngressRouteTCPSpec::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&IngressRouteTCPSpec::TLS>("TLS", {.key = "tls"}))

OMBRIX_DESCRIBE(ServiceUDP, "v1alpha1.ServiceUDP",
                .Field<&ServiceUDP::Name>("Name", {.key = "name"})
                    .Field<&ServiceUDP::Namespace>("Namespace", {.key = "namespace"})
                    .Field<&ServiceUDP::Port>("Port", {.key = "port"})
                    .Field<&ServiceUDP::Weight>("Weight", {.key = "weight"}))

OMBRIX_DESCRIBE(RouteUDP, "v1alpha1.RouteUDP", .Field<&RouteUDP::Services>("Services", {.key = "services"}))

OMBRIX_DESCRIBE(IngressRouteUDPSpec, "v1alpha1.IngressRouteUDPSpec",
                .Field<&IngressRouteUDPSpec::Routes>("Routes", {.key = "routes"})
                    .Field<&IngressRouteUDPSpec::EntryPoints>("EntryPoints", {.key = "entryPoints"}))

OMBRIX_DESCRIBE(Chain, "v1alpha1.Chain", .Field<&Chain::Middlewares>("Middlewares", {.key = "middlewares"}))

OMBRIX_DESCRIBE(ErrorPage, "v1alpha1.ErrorPage",
                .Field<&ErrorPage::Status>("Status", {.key = "status"})
                    .Field<&ErrorPage::Service>("Service", {.key = "service"})
                    .Field<&ErrorPage::Query>("Query", {.key = "query"}))

OMBRIX_DESCRIBE(BasicAuth, "v1alpha1.BasicAuth",
                .Field<&BasicAuth::Secret>("Secret", {.key = "secret"})
                    .Field<&BasicAuth::Realm>("Realm", {.key = "realm"})
                    .Field<&BasicAuth::RemoveHeader>("RemoveHeader", {.key = "removeHeader"})
                    .Field<&BasicAuth::HeaderField>("HeaderField", {.key = "headerField"}))

OMBRIX_DESCRIBE(DigestAuth, "v1alpha1.DigestAuth",
                .Field<&DigestAuth::Secret>("Secret", {.key = "secret"})
                    .Field<&DigestAuth::RemoveHeader>("RemoveHeader", {.key = "removeHeader"})
                    .Field<&DigestAuth::Realm>("Realm", {.key = "realm"})
                    .Field<&DigestAuth::HeaderField>("HeaderField", {.key = "headerField"}))

OMBRIX_DESCRIBE(ClientTLS, "v1alpha1.ClientTLS",
                .Field<&ClientTLS::CASecret>("CASecret", {.key = "caSecret"})
                    .Field<&ClientTLS::CAOptional>("CAOptional", {.key = "caOptional"})
                    .Field<&ClientTLS::CertSecret>("CertSecret", {.key = "certSecret"})
                    .Field<&ClientTLS::InsecureSkipVerify>("InsecureSkipVerify", {.key = "insecureSkipVerify"}))

OMBRIX_DESCRIBE(ForwardAuth, "v1alpha1.ForwardAuth",
                .Field<&ForwardAuth::Address>("Address", {.key = "address"})
                    .Field<&ForwardAuth::TrustForwardHeader>("TrustForwardHeader", {.key = "trustForwardHeader"})
                    .Field<&ForwardAuth::AuthResponseHeaders>("AuthResponseHeaders", {.key = "authResponseHeaders"})
                    .Field<&ForwardAuth::TLS>("TLS", {.key = "tls"}))

OMBRIX_DESCRIBE(MiddlewareSpec, "v1alpha1.MiddlewareSpec",
                .Field<&MiddlewareSpec::AddPrefix>("AddPrefix", {.key = "addPrefix"})
                    .Field<&MiddlewareSpec::StripPrefix>("StripPrefix", {.key = "stripPrefix"})
                    .Field<&MiddlewareSpec::StripPrefixRegex>("StripPrefixRegex", {.key = "stripPrefixRegex"})
                    .Field<&MiddlewareSpec::ReplacePath>("ReplacePath", {.key = "replacePath"})
                    .Field<&MiddlewareSpec::ReplacePathRegex>("ReplacePathRegex", {.key = "replacePathRegex"})
                    .Field<&MiddlewareSpec::Chain>("Chain", {.key = "chain"})
                    .Field<&MiddlewareSpec::IPWhiteList>("IPWhiteList", {.key = "ipWhiteList"})
                    .Field<&MiddlewareSpec::Headers>("Headers", {.key = "headers"})
                    .Field<&MiddlewareSpec::Errors>("Errors", {.key = "errors"})
                    .Field<&MiddlewareSpec::RateLimit>("RateLimit", {.key = "rateLimit"})
                    .Field<&MiddlewareSpec::RedirectRegex>("RedirectRegex", {.key = "redirectRegex"})
                    .Field<&MiddlewareSpec::RedirectScheme>("RedirectScheme", {.key = "redirectScheme"})
                    .Field<&MiddlewareSpec::BasicAuth>("BasicAuth", {.key = "basicAuth"})
                    .Field<&MiddlewareSpec::DigestAuth>("DigestAuth", {.key = "digestAuth"})
                    .Field<&MiddlewareSpec::ForwardAuth>("ForwardAuth", {.key = "forwardAuth"})
                    .Field<&MiddlewareSpec::InFlightReq>("InFlightReq", {.key = "inFlightReq"})
                    .Field<&MiddlewareSpec::Buffering>("Buffering", {.key = "buffering"})
                    .Field<&MiddlewareSpec::CircuitBreaker>("CircuitBreaker", {.key = "circuitBreaker"})
                    .Field<&MiddlewareSpec::Compress>("Compress", {.key = "compress"})
                    .Field<&MiddlewareSpec::PassTLSClientCert>("PassTLSClientCert", {.key = "passTLSClientCert"})
                    .Field<&MiddlewareSpec::Retry>("Retry", {.key = "retry"})
                    .Field<&MiddlewareSpec::ContentType>("ContentType", {.key = "contentType"})
                    .Field<&MiddlewareSpec::Plugin>("Plugin", {.key = "plugin"}))

OMBRIX_DESCRIBE(ClientAuth, "v1alpha1.ClientAuth",
                .Field<&ClientAuth::SecretNames>("SecretNames", {.key = "secretNames", .always = true})
                    .Field<&ClientAuth::ClientAuthType>("ClientAuthType", {.key = "clientAuthType", .always = true}))

OMBRIX_DESCRIBE(TLSOptionSpec, "v1alpha1.TLSOptionSpec",
                .Field<&TLSOptionSpec::MinVersion>("MinVersion", {.key = "minVersion"})
                    .Field<&TLSOptionSpec::MaxVersion>("MaxVersion", {.key = "maxVersion"})
                    .Field<&TLSOptionSpec::CipherSuites>("CipherSuites", {.key = "cipherSuites"})
                    .Field<&TLSOptionSpec::CurvePreferences>("CurvePreferences", {.key = "curvePreferences"})
                    .Field<&TLSOptionSpec::ClientAuth>("ClientAuth", {.key = "clientAuth"})
                    .Field<&TLSOptionSpec::SniStrict>("SniStrict", {.key = "sniStrict"})
                    .Field<&TLSOptionSpec::PreferServerCipherSuites>("PreferServerCipherSuites",
                                                                     {.key = "preferServerCipherSuites"}))

OMBRIX_DESCRIBE(DefaultCertificate, "v1alpha1.DefaultCertificate",
                .Field<&DefaultCertificate::SecretName>("SecretName", {.key = "secretName"}))

OMBRIX_DESCRIBE(TLSStoreSpec, "v1alpha1.TLSStoreSpec",
                .Field<&TLSStoreSpec::DefaultCertificate>("DefaultCertificate",
                                                          {.key = "defaultCertificate", .always = true}))

OMBRIX_DESCRIBE(WeightedRoundRobin, "v1alpha1.WeightedRoundRobin",
                .Field<&WeightedRoundRobin::Services>("Services", {.key = "services"})
                    .Field<&WeightedRoundRobin::Sticky>("Sticky", {.key = "sticky"}))

OMBRIX_DESCRIBE(MirrorService, "v1alpha1.MirrorService",
                .Field<&MirrorService::LoadBalancerSpec>("LoadBalancerSpec", {.embedded = true})
                    .Field<&MirrorService::Percent>("Percent", {.key = "percent"}))

OMBRIX_DESCRIBE(Mirroring, "v1alpha1.Mirroring",
                .Field<&Mirroring::LoadBalancerSpec>("LoadBalancerSpec", {.embedded = true})
                    .Field<&Mirroring::MaxBodySize>("MaxBodySize", {.key = "MaxBodySize", .always = true})
                    .Field<&Mirroring::Mirrors>("Mirrors", {.key = "mirrors"}))

OMBRIX_DESCRIBE(ServiceSpec, "v1alpha1.ServiceSpec",
                .Field<&ServiceSpec::Weighted>("Weighted", {.key = "weighted"})
                    .Field<&ServiceSpec::Mirroring>("Mirroring", {.key = "mirroring"}))

namespace {

using platform::core::Failf;
using platform::core::Ok;
using platform::core::Status;

// Fills out from v, step by step and in place. It never resets out, so pass a default-constructed
// object; otherwise fields absent from the JSON may keep old values. An error in the spec comes
// back after Type and Metadata have been written, so a caller must drop out when the status is not
// ok. The kind named in the JSON is not compared with K: the type of out alone picks the decoder,
// and the caller must pair it with the right resource.
template <typename K>
Status DecodeKind(const json::value& v, K& out) {
  // Anything but an object, such as null, an array or a string, ends here with out untouched. The
  // test must come first, since the get_object call below relies on it.
  if (!v.is_object()) return Failf("cannot decode {}: not a JSON object", K::kKind);
  // Takes the whole value, not a nested one, because apiVersion and kind lie at the top level of a
  // Kubernetes object, beside metadata and spec.
  out.Type = k8s::DecodeTypeMeta(v);
  // Bound by reference, so a large object is not copied and v must outlive the lookups below,
  // which it does as a parameter.
  const auto& o = v.get_object();
  // Must run before the spec is decoded, because the error message there takes the namespace and
  // name from out.Metadata. Without a metadata key the step is skipped and is no error.
  if (auto it = o.find("metadata"); it != o.end()) out.Metadata = k8s::DecodeObjectMeta(it->value());
  // A spec that is missing, null or of some other JSON type is skipped, not rejected, and out.Spec
  // stays as the caller passed it. With a fresh object, {"metadata":{"name":"web"}} therefore
  // decodes to a kind with an empty spec and an ok status.
  if (auto it = o.find("spec"); it != o.end() && it->value().is_object()) {
    // Keys match exactly, case included, as the Kubernetes decoder matches them.
    if (auto st =
            parser::FromJSON(parser::TypeOf<decltype(out.Spec)>(), &out.Spec, it->value(), parser::KeyMatch::kExact);
        !st) {
      // Names the object so that one bad resource can be found among many: a Middleware "auth" in
      // "default" reads as Middleware default/auth, followed by the parser's own text. An object
      // without a namespace shows nothing before the slash.
      return Failf("cannot decode the \"spec\" field of {} {}/{}: {}", K::kKind, out.Metadata.Namespace,
                   out.Metadata.Name, st.error().What());
    }
  }
  // Reached also for an empty object {}, so ok means that nothing was malformed, not that a name
  // or spec was present.
  return Ok();
}

// Builds the JSON form of obj without changing it. The type header is not taken from obj.Type but
// from the constants and K::kKind, so an object put together in code with an empty Type still
// encodes with the right apiVersion and kind. Metadata is copied by hand, field by field: only the
// six fields named below are written, and any other metadata needs its own line here or it is lost
// on a decode and encode round trip.
template <typename K>
json::value EncodeKind(const K& obj) {
  // The name is written even when empty, unlike the optional fields that follow.
  json::object meta{{"name", obj.Metadata.Name}};
  // Left out when empty, so that an object without a namespace does not carry "namespace":"" in
  // its metadata.
  if (!obj.Metadata.Namespace.empty()) meta["namespace"] = obj.Metadata.Namespace;
  // Matters for an object created without a name: the API server then makes one from this prefix
  // and a random suffix.
  if (!obj.Metadata.GenerateName.empty()) meta["generateName"] = obj.Metadata.GenerateName;
  // Carries the version the object was read at. The API server refuses an update whose
  // resourceVersion is out of date, so dropping this line would let an update overwrite a newer
  // change unnoticed.
  if (!obj.Metadata.ResourceVersion.empty()) meta["resourceVersion"] = obj.Metadata.ResourceVersion;
  // Converts a string map to a JSON object. The entries go in by the map's sorted key order, so
  // equal maps give equal output.
  auto to_object = [](const std::map<std::string, std::string>& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  // An empty map yields no key at all, rather than "labels":{}; annotations follow the same rule.
  if (!obj.Metadata.Labels.empty()) meta["labels"] = to_object(obj.Metadata.Labels);
  if (!obj.Metadata.Annotations.empty()) meta["annotations"] = to_object(obj.Metadata.Annotations);
  // Starts as JSON null and is filled through the pointer to obj.Spec by the same tables
  // DecodeKind uses, which keeps the keys of both directions in step.
  json::value spec;
  parser::ToJSON(parser::TypeOf<decltype(obj.Spec)>(), &obj.Spec, spec);
  // Joins group and version to "drovane.ombrix.io/v1alpha1". The std::string copies are there
  // because a string_view cannot be joined to a literal with +. The finished metadata and spec are
  // moved in, so neither may be used after this point.
  return json::object{{"apiVersion", std::string(kGroupName) + "/" + std::string(kVersion)},
                      {"kind", K::kKind},
                      {"metadata", std::move(meta)},
                      {"spec", std::move(spec)}};
}

}  // namespace

// Defines the two functions the header declares for a kind. The templates sit in an unnamed
// namespace and cannot be used from other source files, so these plain overloads are the way in.
// The overload is picked by the type of out or obj.
#define OMBRIX_CRD_CODEC(KIND)                                                    \
  Status FromJSON(const json::value& v, KIND& out) { return DecodeKind(v, out); } \
  json::value ToJSON(const KIND& obj) { return EncodeKind(obj); }

// This list must match the kinds declared in the header. A kind declared there but left out here
// compiles, and then fails at link time in the first program that encodes or decodes it.
OMBRIX_CRD_CODEC(IngressRoute)
OMBRIX_CRD_CODEC(IngressRouteTCP)
OMBRIX_CRD_CODEC(IngressRouteUDP)
OMBRIX_CRD_CODEC(Middleware)
OMBRIX_CRD_CODEC(TLSOption)
OMBRIX_CRD_CODEC(TLSStore)
OMBRIX_CRD_CODEC(DrovaneService)
#undef OMBRIX_CRD_CODEC

}  // namespace engine::provider::kubernetes::crd::v1alpha1
