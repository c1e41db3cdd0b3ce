/*
 * Gives the middleware records of the dynamic configuration their behaviour and their field
 * descriptions. One group of functions works on record values: it fills in rate limit defaults,
 * and it reports which of three header groups (custom, CORS, secure) a Headers record configures,
 * with pointer overloads that also accept null. The rest is a list of descriptions, which tie
 * members through member pointers to a name and a configuration key. The Middleware description
 * comes last and gathers the per-kind records under one key each. The functions keep no state of
 * their own, so each answer depends only on the record passed in.
 */
#include "engine/pkg/config/dynamic/middlewares.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

// Writes Burst and Period without looking at what they hold, so it has to run before configured
// values are stored; run afterwards, it would replace a configured Burst of 50 with 1. Average and
// SourceCriterion are not touched and keep whatever the record already had. A configuration that
// names only Average therefore ends up with that Average, a Burst of 1 and a Period of one second.
void RateLimit::SetDefaults() {
  // This value comes from the call, not from constructing the record, so code that builds a
  // RateLimit by hand and wants it has to call SetDefaults itself.
  Burst = 1;
  // The unit is spelled out through std::chrono::seconds, so the default does not depend on which
  // unit types::Duration counts in. Keep a chrono type here when changing the value; a bare number
  // would leave the unit to the reader.
  Period = types::Duration(std::chrono::seconds(1));
}

// True as soon as one of the two collections has an entry. Request and response headers share this
// one answer, so a caller that needs to know which direction is configured has to look at the
// collections itself. With one request header and no response headers the first test fails, the
// second succeeds and the result is true.
bool Headers::HasCustomHeadersDefined() const {
  // The test is on the number of entries and not on their content, so an entry counts even when
  // the value stored for it is blank.
  return !CustomResponseHeaders.empty() || !CustomRequestHeaders.empty();
}

// Answers whether at least one of the CORS options listed here differs from its unset state: a
// flag that is true, a list with entries, or a nonzero age. The options are joined by OR, so a
// single one is enough, and their order affects only how early the evaluation stops. A new CORS
// option has to be added to this expression by hand, otherwise a record that sets only that option
// is reported as having no CORS configuration.
bool Headers::HasCorsHeadersDefined() const {
  // Flags count only when true. A credentials flag explicitly configured as false cannot be told
  // apart here from one that was left out.
  return AccessControlAllowCredentials || !AccessControlAllowHeaders.empty() || !AccessControlAllowMethods.empty() ||
         !AccessControlAllowOriginList.empty() || !AccessControlExposeHeaders.empty() || AccessControlMaxAge != 0 ||
         AddVaryHeader;
}

// Same scheme as the CORS test, applied to the host, SSL redirect, STS, framing, sniffing, XSS and
// policy options: one option away from its unset state makes the result true. It reports presence
// only and does not check that the options make sense together; STSPreload with STSSeconds at 0
// still gives true. Extend the expression whenever an option of this group is added, since nothing
// derives it from the field description further down.
bool Headers::HasSecureHeadersDefined() const {
  return !AllowedHosts.empty() || !HostsProxyHeaders.empty() || SSLRedirect || SSLTemporaryRedirect ||
         !SSLHost.empty() || !SSLProxyHeaders.empty() || SSLForceHost || STSSeconds != 0 || STSIncludeSubdomains ||
         STSPreload || ForceSTSHeader || FrameDeny || !CustomFrameOptionsValue.empty() || ContentTypeNosniff ||
         BrowserXSSFilter || !CustomBrowserXSSValue.empty() || !ContentSecurityPolicy.empty() || !PublicKey.empty() ||
         !ReferrerPolicy.empty() || !FeaturePolicy.empty() || IsDevelopment;
}

// This overload and the two after it let callers test a header record that may be absent. The null
// check stands on the left of && and stops the evaluation, so the member function is never called
// through a null pointer; null gives false, the same answer as a record with nothing set. Keep the
// operands in this order.
bool HasCustomHeadersDefined(const Headers* h) { return h && h->HasCustomHeadersDefined(); }
bool HasCorsHeadersDefined(const Headers* h) { return h && h->HasCorsHeadersDefined(); }
bool HasSecureHeadersDefined(const Headers* h) { return h && h->HasSecureHeadersDefined(); }

// Starts the field descriptions. Each entry names a member through a pointer, so renaming a member
// breaks the build here, whereas the quoted name and key are plain text that the compiler does not
// compare with it. Keys cannot be derived mechanically: BrowserXSSFilter maps to
// "browserXssFilter" but CustomBrowserXSSValue to "customBrowserXSSValue". Options are designated
// initializers and must stay in declaration order, such as .key, .label, .file. Two entries,
// IPStrategy of IPWhiteList and Compress of Middleware, also carry "allowEmpty"; both are records
// whose mere presence can carry meaning.
OMBRIX_DESCRIBE(AddPrefix, "dynamic.AddPrefix", .Field<&AddPrefix::Prefix>("Prefix", {.key = "prefix"}))

OMBRIX_DESCRIBE(StripPrefix, "dynamic.StripPrefix",
                .Field<&StripPrefix::Prefixes>("Prefixes", {.key = "prefixes"})
                    .Field<&StripPrefix::ForceSlash>("ForceSlash", {.key = "forceSlash"}))

OMBRIX_DESCRIBE(StripPrefixRegex, "dynamic.StripPrefixRegex",
                .Field<&StripPrefixRegex::Regex>("Regex", {.key = "regex"}))

OMBRIX_DESCRIBE(ReplacePath, "dynamic.ReplacePath", .Field<&ReplacePath::Path>("Path", {.key = "path"}))

OMBRIX_DESCRIBE(ReplacePathRegex, "dynamic.ReplacePathRegex",
                .Field<&ReplacePathRegex::Regex>("Regex", {.key = "regex"})
                    .Field<&ReplacePathRegex::Replacement>("Replacement", {.key = "replacement"}))

OMBRIX_DESCRIBE(Chain, "dynamic.Chain", .Field<&Chain::Middlewares>("Middlewares", {.key = "middlewares"}))

OMBRIX_DESCRIBE(IPWhiteList, "dynamic.IPWhiteList",
                .Field<&IPWhiteList::SourceRange>("SourceRange", {.key = "sourceRange"})
                    .Field<&IPWhiteList::IPStrategy>(
                        "IPStrategy", {.key = "ipStrategy", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(
    Headers, "dynamic.Headers",
    .Field<&Headers::CustomRequestHeaders>("CustomRequestHeaders", {.key = "customRequestHeaders"})
        .Field<&Headers::CustomResponseHeaders>("CustomResponseHeaders", {.key = "customResponseHeaders"})
        .Field<&Headers::AccessControlAllowCredentials>("AccessControlAllowCredentials",
                                                        {.key = "accessControlAllowCredentials"})
        .Field<&Headers::AccessControlAllowHeaders>("AccessControlAllowHeaders", {.key = "accessControlAllowHeaders"})
        .Field<&Headers::AccessControlAllowMethods>("AccessControlAllowMethods", {.key = "accessControlAllowMethods"})
        .Field<&Headers::AccessControlAllowOrigin>("AccessControlAllowOrigin", {.key = "accessControlAllowOrigin"})
        .Field<&Headers::AccessControlAllowOriginList>("AccessControlAllowOriginList",
                                                       {.key = "accessControlAllowOriginList"})
        .Field<&Headers::AccessControlExposeHeaders>("AccessControlExposeHeaders",
                                                     {.key = "accessControlExposeHeaders"})
        .Field<&Headers::AccessControlMaxAge>("AccessControlMaxAge", {.key = "accessControlMaxAge"})
        .Field<&Headers::AddVaryHeader>("AddVaryHeader", {.key = "addVaryHeader"})
        .Field<&Headers::AllowedHosts>("AllowedHosts", {.key = "allowedHosts"})
        .Field<&Headers::HostsProxyHeaders>("HostsProxyHeaders", {.key = "hostsProxyHeaders"})
        .Field<&Headers::SSLRedirect>("SSLRedirect", {.key = "sslRedirect"})
        .Field<&Headers::SSLTemporaryRedirect>("SSLTemporaryRedirect", {.key = "sslTemporaryRedirect"})
        .Field<&Headers::SSLHost>("SSLHost", {.key = "sslHost"})
        .Field<&Headers::SSLProxyHeaders>("SSLProxyHeaders", {.key = "sslProxyHeaders"})
        .Field<&Headers::SSLForceHost>("SSLForceHost", {.key = "sslForceHost"})
        .Field<&Headers::STSSeconds>("STSSeconds", {.key = "stsSeconds"})
        .Field<&Headers::STSIncludeSubdomains>("STSIncludeSubdomains", {.key = "stsIncludeSubdomains"})
        .Field<&Headers::STSPreload>("STSPreload", {.key = "stsPreload"})
        .Field<&Headers::ForceSTSHeader>("ForceSTSHeader", {.key = "forceSTSHeader"})
        .Field<&Headers::FrameDeny>("FrameDeny", {.key = "frameDeny"})
        .Field<&Headers::CustomFrameOptionsValue>("CustomFrameOptionsValue", {.key = "customFrameOptionsValue"})
        .Field<&Headers::ContentTypeNosniff>("ContentTypeNosniff", {.key = "contentTypeNosniff"})
        .Field<&Headers::BrowserXSSFilter>("BrowserXSSFilter", {.key = "browserXssFilter"})
        .Field<&Headers::CustomBrowserXSSValue>("CustomBrowserXSSValue", {.key = "customBrowserXSSValue"})
        .Field<&Headers::ContentSecurityPolicy>("ContentSecurityPolicy", {.key = "contentSecurityPolicy"})
        .Field<&Headers::PublicKey>("PublicKey", {.key = "publicKey"})
        .Field<&Headers::ReferrerPolicy>("ReferrerPolicy", {.key = "referrerPolicy"})
        .Field<&Headers::FeaturePolicy>("FeaturePolicy", {.key = "featurePolicy"})
        .Field<&Headers::IsDevelopment>("IsDevelopment", {.key = "isDevelopment"}))

OMBRIX_DESCRIBE(ErrorPage, "dynamic.ErrorPage",
                .Field<&ErrorPage::Status>("Status", {.key = "status"})
                    .Field<&ErrorPage::Service>("Service", {.key = "service"})
                    .Field<&ErrorPage::Query>("Query", {.key = "query"}))

OMBRIX_DESCRIBE(RateLimit, "dynamic.RateLimit",
                .Field<&RateLimit::Average>("Average", {.key = "average"})
                    .Field<&RateLimit::Period>("Period", {.key = "period"})
                    .Field<&RateLimit::Burst>("Burst", {.key = "burst"})
                    .Field<&RateLimit::SourceCriterion>("SourceCriterion", {.key = "sourceCriterion"}))

OMBRIX_DESCRIBE(RedirectRegex, "dynamic.RedirectRegex",
                .Field<&RedirectRegex::Regex>("Regex", {.key = "regex"})
                    .Field<&RedirectRegex::Replacement>("Replacement", {.key = "replacement"})
                    .Field<&RedirectRegex::Permanent>("Permanent", {.key = "permanent"}))

OMBRIX_DESCRIBE(RedirectScheme, "dynamic.RedirectScheme",
                .Field<&RedirectScheme::Scheme>("Scheme", {.key = "scheme"})
                    .Field<&RedirectScheme::Port>("Port", {.key = "port"})
                    .Field<&RedirectScheme::Permanent>("Permanent", {.key = "permanent"}))

OMBRIX_DESCRIBE(BasicAuth, "dynamic.BasicAuth",
                .Field<&BasicAuth::Users>("Users", {.key = "users"})
                    .Field<&BasicAuth::UsersFile>("UsersFile", {.key = "usersFile"})
                    .Field<&BasicAuth::Realm>("Realm", {.key = "realm"})
                    .Field<&BasicAuth::RemoveHeader>("RemoveHeader", {.key = "removeHeader"})
                    .Field<&BasicAuth::HeaderField>("HeaderField", {.key = "headerField"}))

OMBRIX_DESCRIBE(DigestAuth, "dynamic.DigestAuth",
                .Field<&DigestAuth::Users>("Users", {.key = "users"})
                    .Field<&DigestAuth::UsersFile>("UsersFile", {.key = "usersFile"})
                    .Field<&DigestAuth::RemoveHeader>("RemoveHeader", {.key = "removeHeader"})
                    .Field<&DigestAuth::Realm>("Realm", {.key = "realm"})
                    .Field<&DigestAuth::HeaderField>("HeaderField", {.key = "headerField"}))

OMBRIX_DESCRIBE(ClientTLS, "dynamic.ClientTLS",
                .Field<&ClientTLS::CA>("CA", {.key = "ca"})
                    .Field<&ClientTLS::CAOptional>("CAOptional", {.key = "caOptional"})
                    .Field<&ClientTLS::Cert>("Cert", {.key = "cert"})
                    .Field<&ClientTLS::Key>("Key", {.key = "key"})
                    .Field<&ClientTLS::InsecureSkipVerify>("InsecureSkipVerify", {.key = "insecureSkipVerify"}))

OMBRIX_DESCRIBE(ForwardAuth, "dynamic.ForwardAuth",
                .Field<&ForwardAuth::Address>("Address", {.key = "address"})
                    .Field<&ForwardAuth::TLS>("TLS", {.key = "tls"})
                    .Field<&ForwardAuth::TrustForwardHeader>("TrustForwardHeader", {.key = "trustForwardHeader"})
                    .Field<&ForwardAuth::AuthResponseHeaders>("AuthResponseHeaders", {.key = "authResponseHeaders"}))

OMBRIX_DESCRIBE(InFlightReq, "dynamic.InFlightReq",
                .Field<&InFlightReq::Amount>("Amount", {.key = "amount"})
                    .Field<&InFlightReq::SourceCriterion>("SourceCriterion", {.key = "sourceCriterion"}))

OMBRIX_DESCRIBE(Buffering, "dynamic.Buffering",
                .Field<&Buffering::MaxRequestBodyBytes>("MaxRequestBodyBytes", {.key = "maxRequestBodyBytes"})
                    .Field<&Buffering::MemRequestBodyBytes>("MemRequestBodyBytes", {.key = "memRequestBodyBytes"})
                    .Field<&Buffering::MaxResponseBodyBytes>("MaxResponseBodyBytes", {.key = "maxResponseBodyBytes"})
                    .Field<&Buffering::MemResponseBodyBytes>("MemResponseBodyBytes", {.key = "memResponseBodyBytes"})
                    .Field<&Buffering::RetryExpression>("RetryExpression", {.key = "retryExpression"}))

OMBRIX_DESCRIBE(CircuitBreaker, "dynamic.CircuitBreaker",
                .Field<&CircuitBreaker::Expression>("Expression", {.key = "expression"}))

OMBRIX_DESCRIBE(Compress, "dynamic.Compress",
                .Field<&Compress::ExcludedContentTypes>("ExcludedContentTypes", {.key = "excludedContentTypes"}))

OMBRIX_DESCRIBE(TLSCLientCertificateDNInfo, "dynamic.TLSCLientCertificateDNInfo",
                .Field<&TLSCLientCertificateDNInfo::Country>("Country", {.key = "country"})
                    .Field<&TLSCLientCertificateDNInfo::Province>("Province", {.key = "province"})
                    .Field<&TLSCLientCertificateDNInfo::Locality>("Locality", {.key = "locality"})
                    .Field<&TLSCLientCertificateDNInfo::Organization>("Organization", {.key = "organization"})
                    .Field<&TLSCLientCertificateDNInfo::CommonName>("CommonName", {.key = "commonName"})
                    .Field<&TLSCLientCertificateDNInfo::SerialNumber>("SerialNumber", {.key = "serialNumber"})
                    .Field<&TLSCLientCertificateDNInfo::DomainComponent>("DomainComponent", {.key = "domainComponent"}))

OMBRIX_DESCRIBE(TLSClientCertificateInfo, "dynamic.TLSClientCertificateInfo",
                .Field<&TLSClientCertificateInfo::NotAfter>("NotAfter", {.key = "notAfter"})
                    .Field<&TLSClientCertificateInfo::NotBefore>("NotBefore", {.key = "notBefore"})
                    .Field<&TLSClientCertificateInfo::Sans>("Sans", {.key = "sans"})
                    .Field<&TLSClientCertificateInfo::Subject>("Subject", {.key = "subject"})
                    .Field<&TLSClientCertificateInfo::Issuer>("Issuer", {.key = "issuer"})
                    .Field<&TLSClientCertificateInfo::SerialNumber>("SerialNumber", {.key = "serialNumber"}))

OMBRIX_DESCRIBE(
    PassTLSClientCert, "dynamic.PassTLSClientCert",
    .Field<&PassTLSClientCert::PEM>("PEM", {.key = "pem"}).Field<&PassTLSClientCert::Info>("Info", {.key = "info"}))

OMBRIX_DESCRIBE(Retry, "dynamic.Retry", .Field<&Retry::Attempts>("Attempts", {.key = "attempts"}))

OMBRIX_DESCRIBE(ContentType, "dynamic.ContentType",
                .Field<&ContentType::AutoDetect>("AutoDetect", {.key = "autoDetect"}))

OMBRIX_DESCRIBE(Middleware, "dynamic.Middleware",
                .Field<&Middleware::AddPrefix>("AddPrefix", {.key = "addPrefix"})
                    .Field<&Middleware::StripPrefix>("StripPrefix", {.key = "stripPrefix"})
                    .Field<&Middleware::StripPrefixRegex>("StripPrefixRegex", {.key = "stripPrefixRegex"})
                    .Field<&Middleware::ReplacePath>("ReplacePath", {.key = "replacePath"})
                    .Field<&Middleware::ReplacePathRegex>("ReplacePathRegex", {.key = "replacePathRegex"})
                    .Field<&Middleware::Chain>("Chain", {.key = "chain"})
                    .Field<&Middleware::IPWhiteList>("IPWhiteList", {.key = "ipWhiteList"})
                    .Field<&Middleware::Headers>("Headers", {.key = "headers"})
                    .Field<&Middleware::Errors>("Errors", {.key = "errors"})
                    .Field<&Middleware::RateLimit>("RateLimit", {.key = "rateLimit"})
                    .Field<&Middleware::RedirectRegex>("RedirectRegex", {.key = "redirectRegex"})
                    .Field<&Middleware::RedirectScheme>("RedirectScheme", {.key = "redirectScheme"})
                    .Field<&Middleware::BasicAuth>("BasicAuth", {.key = "basicAuth"})
                    .Field<&Middleware::DigestAuth>("DigestAuth", {.key = "digestAuth"})
                    .Field<&Middleware::ForwardAuth>("ForwardAuth", {.key = "forwardAuth"})
                    .Field<&Middleware::InFlightReq>("InFlightReq", {.key = "inFlightReq"})
                    .Field<&Middleware::Buffering>("Buffering", {.key = "buffering"})
                    .Field<&Middleware::CircuitBreaker>("CircuitBreaker", {.key = "circuitBreaker"})
                    .Field<&Middleware::Compress>("Compress",
                                                  {.key = "compress", .label = "allowEmpty", .file = "allowEmpty"})
                    .Field<&Middleware::PassTLSClientCert>("PassTLSClientCert", {.key = "passTLSClientCert"})
                    .Field<&Middleware::Retry>("Retry", {.key = "retry"})
                    .Field<&Middleware::ContentType>("ContentType", {.key = "contentType"})
                    .Field<&Middleware::Plugin>("Plugin", {.key = "plugin"}))

}  // namespace engine::config::dynamic
