// Small described records for the tests of the decoding path and its sources: a slice of the
// dynamic configuration (routers, services with servers addressed as "server" by labels) and
// an option record in the shape of the static configuration. Test-only; include it from
// *_test.cpp files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"

namespace engine::config::testrec {

using engine::types::List;
using engine::types::Map;

using engine::types::Duration;

struct Domain {
  std::string Main;
  List<std::string> SANs;
};
// Marked inline because this is a header: if two test files linked together both include it, each
// would otherwise define the same description and the link would fail. The descriptions in
// runtime.cpp stand in one source file and need no such mark.
inline OMBRIX_DESCRIBE(Domain, "types.Domain",
                       .Field<&Domain::Main>("Main", {.key = "main", .description = "Default subject name."})
                           .Field<&Domain::SANs>("SANs", {.key = "sans", .description = "Subject alternative names."}))

    struct RouterTLS {
  std::string CertResolver;
  // From a Router, a subject name is reached through an optional record, this list of records and
  // then a list of strings, so one path covers three kinds of nesting.
  List<Domain> Domains;
};
inline OMBRIX_DESCRIBE(RouterTLS, "dynamic.RouterTLSConfig",
                       .Field<&RouterTLS::CertResolver>("CertResolver", {.key = "certResolver"})
                           .Field<&RouterTLS::Domains>("Domains", {.key = "domains"}))

    struct Router {
  List<std::string> EntryPoints;
  std::string Rule;
  std::string Service;
  // The initializer matters: without it a Router declared as a plain local would hold an
  // indeterminate number here, since the strings and lists have constructors and an integer has
  // none.
  int64_t Priority = 0;
  // std::optional needs a complete type, which is why RouterTLS, and Domain before it, are defined
  // above Router. Keep that order when adding nested records.
  std::optional<RouterTLS> TLS;
};
inline OMBRIX_DESCRIBE(Router, "dynamic.Router",
                       .Field<&Router::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                           .Field<&Router::Rule>("Rule", {.key = "rule"})
                           .Field<&Router::Service>("Service", {.key = "service"})
                           .Field<&Router::Priority>("Priority", {.key = "priority"})
                           .Field<&Router::TLS>("TLS", {.key = "tls", .label = "allowEmpty", .file = "allowEmpty"}))

    struct Server {
  std::string URL;
  std::string Port;
  std::string Scheme;
  // A default-constructed Server has an empty Scheme; only this call makes it "http". The two
  // states tell InitNewValue, which applies defaults, from ResetValue, which clears strings to
  // empty and applies none.
  void SetDefaults() { Scheme = "http"; }
};
inline OMBRIX_DESCRIBE(Server, "dynamic.Server",
                       .Field<&Server::URL>("URL", {.key = "url"})
                           .Field<&Server::Port>("Port", {.label = "-"})
                           .Field<&Server::Scheme>("Scheme", {.label = "-"}))

    struct HealthCheck {
  std::string Path;
  Duration Interval;
  // Counted in nanoseconds, the unit FormatDuration takes, this is 30s: 30'000'000'000 /
  // 1'000'000'000 gives 30 seconds with no minutes and no remainder.
  void SetDefaults() { Interval = Duration(30'000'000'000); }
};
inline OMBRIX_DESCRIBE(
    HealthCheck, "dynamic.ServerHealthCheck",
    .Field<&HealthCheck::Path>("Path", {.key = "path"}).Field<&HealthCheck::Interval>("Interval", {.key = "interval"}))

    struct LoadBalancer {
  List<Server> Servers;
  // Optional so that three states stay apart: absent, an explicit false and an explicit true. A
  // bare bool could not tell a value that was not given from false.
  std::optional<bool> PassHostHeader;
  // The testrec:: prefix is needed because the member has the same name as its type. Without it
  // the name would change its meaning inside the class, which the language does not allow. The
  // same holds for the other members named after their type.
  std::optional<testrec::HealthCheck> HealthCheck;
  // HealthCheck is left absent here, so its interval of 30s appears only once a health check is
  // itself created. Defaults are set one record at a time, not down the whole tree.
  void SetDefaults() { PassHostHeader = true; }
};
inline OMBRIX_DESCRIBE(LoadBalancer, "dynamic.ServersLoadBalancer",
                       .Field<&LoadBalancer::Servers>("Servers", {.key = "servers", .label_slice_as_struct = "server"})
                           .Field<&LoadBalancer::PassHostHeader>("PassHostHeader", {.key = "passHostHeader"})
                           .Field<&LoadBalancer::HealthCheck>("HealthCheck", {.key = "healthCheck"}))

    struct Service {
  std::optional<testrec::LoadBalancer> LoadBalancer;
};
inline OMBRIX_DESCRIBE(Service, "dynamic.Service",
                       .Field<&Service::LoadBalancer>("LoadBalancer", {.key = "loadBalancer"}))

    struct Chain {
  List<std::string> Middlewares;
};
inline OMBRIX_DESCRIBE(Chain, "dynamic.Chain", .Field<&Chain::Middlewares>("Middlewares", {.key = "middlewares"}))

    struct Middleware {
  std::optional<testrec::Chain> Chain;
};
inline OMBRIX_DESCRIBE(Middleware, "dynamic.Middleware", .Field<&Middleware::Chain>("Chain", {.key = "chain"}))

    struct HTTPConfiguration {
  // These maps hold their records directly, not as optional values, so InitNewValue on an entry
  // runs the record's own defaults in place and has nothing to emplace first.
  Map<Router> Routers;
  Map<Service> Services;
  Map<Middleware> Middlewares;
};
inline OMBRIX_DESCRIBE(HTTPConfiguration, "dynamic.HTTPConfiguration",
                       .Field<&HTTPConfiguration::Routers>("Routers", {.key = "routers"})
                           .Field<&HTTPConfiguration::Services>("Services", {.key = "services"})
                           .Field<&HTTPConfiguration::Middlewares>("Middlewares", {.key = "middlewares"}))

    struct TCPRouter {
  // EntryPoints and Rule are also fields of Router, but Service, Priority and TLS are not present
  // here. FindFieldByName with "Service" on this type returns a null field, so the record type
  // must be right before a name is looked up.
  List<std::string> EntryPoints;
  std::string Rule;
};
inline OMBRIX_DESCRIBE(TCPRouter, "dynamic.TCPRouter",
                       .Field<&TCPRouter::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                           .Field<&TCPRouter::Rule>("Rule", {.key = "rule"}))

    struct TCPConfiguration {
  Map<TCPRouter> Routers;
};
inline OMBRIX_DESCRIBE(TCPConfiguration, "dynamic.TCPConfiguration",
                       .Field<&TCPConfiguration::Routers>("Routers", {.key = "routers"}))

    struct TLSConfiguration {
  List<std::string> Certificates;
};
inline OMBRIX_DESCRIBE(TLSConfiguration, "dynamic.TLSConfiguration",
                       .Field<&TLSConfiguration::Certificates>("Certificates", {.key = "certificates"}))

    struct Configuration {
  // Each section is optional, so a protocol that was not configured stays distinct from one that
  // is present but has empty maps.
  std::optional<HTTPConfiguration> HTTP;
  std::optional<TCPConfiguration> TCP;
  std::optional<TLSConfiguration> TLS;
};
inline OMBRIX_DESCRIBE(Configuration, "dynamic.Configuration",
                       .Field<&Configuration::HTTP>("HTTP", {.key = "http"})
                           .Field<&Configuration::TCP>("TCP", {.key = "tcp"})
                           .Field<&Configuration::TLS>("TLS", {.key = "tls"}))

    // An option record in the shape of the static configuration.
    struct Global {
  // There is no SetDefaults here: creating a Global through InitNewValue gives a present record
  // with both flags false, which differs from an absent one only by being there.
  bool CheckNewVersion = false;
  bool SendAnonymousUsage = false;
};
inline OMBRIX_DESCRIBE(
    Global, "static.Global",
    .Field<&Global::CheckNewVersion>("CheckNewVersion",
                                     {.key = "checkNewVersion",
                                      .description = "Periodically check if a new version has been released."})
        .Field<&Global::SendAnonymousUsage>("SendAnonymousUsage",
                                            {.key = "sendAnonymousUsage",
                                             .description = "Periodically send anonymous usage statistics."}))

    struct EntryPointHTTP {
  List<std::string> Middlewares;
};
inline OMBRIX_DESCRIBE(EntryPointHTTP, "static.HTTPConfig",
                       .Field<&EntryPointHTTP::Middlewares>(
                           "Middlewares",
                           {.key = "middlewares",
                            .description = "Default middlewares for the routers linked to the entry point."}))

    struct EntryPoint {
  std::string Address;
  Duration GraceTimeOut;
  // Held by value, so it exists in each EntryPoint and its list can be filled without creating
  // anything first, unlike the optional records elsewhere.
  EntryPointHTTP HTTP;
  // As nanoseconds this is 10s. An EntryPoint that is only constructed does not have it until this
  // is called.
  void SetDefaults() { GraceTimeOut = Duration(10'000'000'000); }
};
inline OMBRIX_DESCRIBE(
    EntryPoint, "static.EntryPoint",
    .Field<&EntryPoint::Address>("Address", {.key = "address", .description = "Entry point address."})
        .Field<&EntryPoint::GraceTimeOut>(
            "GraceTimeOut",
            {.key = "graceTimeOut",
             .description = "Duration to give active requests a chance to finish before Drovane stops."})
        .Field<&EntryPoint::HTTP>("HTTP", {.key = "http", .description = "HTTP configuration."}))

    struct API {
  bool Insecure = false;
  bool Dashboard = false;
  // Creating an API without giving any field still changes the outcome: Dashboard turns true while
  // Insecure keeps its false. An absent API, a created one and a merely constructed one are
  // therefore three different values.
  void SetDefaults() { Dashboard = true; }
};
inline OMBRIX_DESCRIBE(
    API, "static.API",
    .Field<&API::Insecure>("Insecure",
                           {.key = "insecure", .description = "Activate API directly on the entryPoint named drovane."})
        .Field<&API::Dashboard>("Dashboard", {.key = "dashboard", .description = "Activate dashboard."}))

    struct Log {
  std::string Level;
  std::string Format;
  // Both strings are overwritten, so this belongs right after creation and before given values are
  // stored. Called later it would replace a configured level with "ERROR".
  void SetDefaults() {
    Level = "ERROR";
    Format = "common";
  }
};
inline OMBRIX_DESCRIBE(Log, "types.DrovaneLog",
                       .Field<&Log::Level>("Level", {.key = "level", .description = "Log level set to drovane logs."})
                           .Field<&Log::Format>("Format",
                                                {.key = "format", .description = "Drovane log format: json | common"}))

    struct Prometheus {
  List<double> Buckets;
  std::string EntryPoint;
  void SetDefaults() {
    // The assignment replaces the whole list, so a second call leaves four buckets, not eight.
    Buckets = {0.1, 0.3, 1.2, 5.0};
    EntryPoint = "drovane";
  }
};
inline OMBRIX_DESCRIBE(Prometheus, "types.Prometheus",
                       .Field<&Prometheus::Buckets>("Buckets",
                                                    {.key = "buckets", .description = "Buckets for latency metrics."})
                           .Field<&Prometheus::EntryPoint>("EntryPoint",
                                                           {.key = "entryPoint", .description = "EntryPoint"}))

    struct Metrics {
  std::optional<testrec::Prometheus> Prometheus;
};
// Designated initializers must follow the order in which the members are declared, so description
// comes before label and label before file. Swapping them does not compile.
inline OMBRIX_DESCRIBE(Metrics, "types.Metrics",
                       .Field<&Metrics::Prometheus>("Prometheus", {.key = "prometheus",
                                                                   .description = "Prometheus metrics exporter type.",
                                                                   .label = "allowEmpty",
                                                                   .file = "allowEmpty"}))

    // Plain values of every width, for the number readers.
    struct Limits {
  // Holds -128 to 127, so a reader has to check the range before narrowing: 128 is a fine int32_t
  // but does not fit here.
  int8_t Small = 0;
  int32_t Medium = 0;
  uint16_t Port = 0;
  // Goes up to 18446744073709551615, about twice what int64_t can hold, so its text cannot be read
  // through a signed number first.
  uint64_t Big = 0;
  float Ratio = 0;
  double Weight = 0;
  bool Flag = false;
  List<int64_t> Codes;
};
// The adjacent literals in Weight's description join without a space, so its long word runs on
// unbroken for more than eighty characters. Adding a space or a break there would lose the case of
// a word wider than such a line.
inline OMBRIX_DESCRIBE(
    Limits, "static.Limits",
    .Field<&Limits::Small>("Small", {.key = "small"})
        .Field<&Limits::Medium>("Medium", {.key = "medium"})
        .Field<&Limits::Port>("Port", {.key = "port"})
        .Field<&Limits::Big>("Big", {.key = "big"})
        .Field<&Limits::Ratio>("Ratio", {.key = "ratio"})
        .Field<&Limits::Weight>("Weight", {.key = "weight",
                                           .description = "The weight of this node among its peers when the cluster "
                                                          "spreads work, from zero (never chosen) upwards; "
                                                          "Supercalifragilisticexpialidocious-and-then-some-more-words-"
                                                          "glued-together-beyond-eighty-characters ends it."})
        .Field<&Limits::Flag>("Flag", {.key = "flag"})
        .Field<&Limits::Codes>("Codes", {.key = "codes"}))

    struct Hidden {
  // The "-" label stands on the field in Options that holds this record, not on Secret.
  // FindFieldByName does not look at labels and still finds both by their declared names.
  std::string Secret;
};
inline OMBRIX_DESCRIBE(Hidden, "static.Hidden", .Field<&Hidden::Secret>("Secret", {.key = "secret"}))

    // Embedded at the top: its fields stand at the option record's own level.
    struct Common {
  std::optional<testrec::Log> Log;
};
inline OMBRIX_DESCRIBE(Common, "static.Common",
                       .Field<&Common::Log>("Log", {.key = "log", .description = "Drovane log settings."}))

    struct Options {
  // Being embedded, this field is searched through, not matched: looking up "Log" in Options finds
  // it inside Common, while looking up "Common" finds nothing. It is also first in the
  // description, so its fields are tried before the others.
  testrec::Common Common;
  std::optional<testrec::Global> Global;
  // The keys are the entry point names. An entry made with InitNewValue starts with a GraceTimeOut
  // of 10s and an empty Address.
  Map<EntryPoint> EntryPoints;
  std::optional<testrec::API> API;
  std::optional<testrec::Metrics> Metrics;
  std::optional<testrec::Limits> Limits;
  std::optional<testrec::Hidden> Hidden;
  // Shares RouterTLS with Router::TLS, but this field carries no "allowEmpty" mark and that one
  // does, so the same record type is held under both sets of metadata.
  std::optional<RouterTLS> TLS;
};
inline OMBRIX_DESCRIBE(
    Options, "static.Configuration",
    .Field<&Options::Common>("Common", {.embedded = true})
        .Field<&Options::Global>("Global", {.key = "global", .description = "Global configuration options"})
        .Field<&Options::EntryPoints>("EntryPoints", {.key = "entryPoints", .description = "Entry points definition."})
        .Field<&Options::API>(
            "API", {.key = "api", .description = "Enable api/dashboard.", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Options::Metrics>("Metrics", {.key = "metrics", .description = "Enable a metrics exporter."})
        .Field<&Options::Limits>("Limits", {.key = "limits", .description = "Plain values."})
        .Field<&Options::Hidden>("Hidden", {.key = "hidden", .label = "-"})
        .Field<&Options::TLS>("TLS", {.key = "tls", .description = "Default TLS settings."}))

}  // namespace engine::config::testrec
