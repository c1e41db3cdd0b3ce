/*
 * Gives the static configuration's records their default values, completes and checks the
 * configuration as a whole, and describes the records' fields to the parser. Each SetDefaults
 * works on a single record. SetEffectiveConfiguration works across the whole tree: it adds missing
 * entry points, corrects two polling intervals and passes the CA addresses through
 * getSafeACMECAServer. ValidateConfiguration only reads, and returns the first problem it finds
 * among the certificate resolvers. The OMBRIX_DESCRIBE tables are independent of the defaults, so
 * a new setting needs its table entry here as well as any default it should start with.
 */
#include "engine/pkg/config/static/static_config.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/log/log.h"

namespace engine::config::static_ {

using namespace std::chrono_literals;

// Covers two of the three timeouts. ResponseHeaderTimeout is left as it stands, and by its
// description in the table below a zero there means that no timeout applies.
void ForwardingTimeouts::SetDefaults() {
  // A zero dial timeout also means no limit, according to the field's description, so this value
  // is what bounds the wait for a backend that does not answer.
  DialTimeout = types::Duration(30s);
  // Concerns connections that are already open and unused. It is separate from the dial limit
  // above, and changing one has no effect on the other.
  IdleConnTimeout = types::Duration(90s);
}

// Turns on the dashboard and nothing else. Insecure keeps its value, and it is Insecure, not
// Dashboard, that NeedsInternalEntryPoint looks at, so calling this does not by itself cause an
// extra entry point to be opened.
void API::SetDefaults() { Dashboard = true; }

// Sets only the settings common to the tracing back-ends. No back-end is selected here: Jaeger,
// Zipkin and the others keep whatever state they had.
void Tracing::SetDefaults() {
  ServiceName = "drovane";
  // Zero stands for "no limit" here, as the field's description says. It does not mean that span
  // names are cut to nothing.
  SpanNameLimit = 0;
}

namespace {

// Builds the entry points that SetEffectiveConfiguration adds by itself, so that they start from
// the same SetDefaults values as any other record and differ only in their address.
EntryPoint DefaultEntryPoint(std::string address) {
  EntryPoint ep;
  // Must come before the address is assigned. In this order the caller's address holds whatever
  // SetDefaults does to the record; the other way round, it could be overwritten.
  ep.SetDefaults();
  // The parameter is taken by value, so its buffer can be moved into the record and no second copy
  // of the string is made.
  ep.Address = std::move(address);
  return ep;
}

// Tells whether some enabled feature relies on the internal entry point. It does not look at
// whether that entry point exists: the caller checks this separately, so that an entry point
// already defined under the name is kept. Sections that are absent count as not needing it, and
// one match is enough to end the search.
bool NeedsInternalEntryPoint(const Configuration& c) {
  // An insecure API needs the entry point unconditionally, since this test consults no entry point
  // name, unlike the ping and Prometheus tests below.
  if (c.API && c.API->Insecure) return true;
  // Ping counts only when its route is created automatically and on the internal entry point. With
  // EntryPoint set to another name such as "web", or with ManualRouting on, this test does not
  // match and the later ones decide.
  if (c.Ping && !c.Ping->ManualRouting && c.Ping->EntryPoint == kDefaultInternalEntryPointName) return true;
  // The same rule as for ping, one level deeper. Metrics has to be tested before Prometheus, and
  // Prometheus before its fields, because the && chain stops at the first absent section and so
  // avoids reading through an empty one. Metrics without a Prometheus section never match here.
  if (c.Metrics && c.Metrics->Prometheus && !c.Metrics->Prometheus->ManualRouting &&
      c.Metrics->Prometheus->EntryPoint == kDefaultInternalEntryPointName) {
    return true;
  }
  // Last case, so its value is the answer. Only an insecure REST provider counts; one that is
  // merely enabled gives false. The && operators turn the presence tests into a plain bool, and an
  // absent Providers or Rest section ends the chain with false.
  return c.Providers && c.Providers->Rest && c.Providers->Rest->Insecure;
}

}  // namespace

// Prepares a resolver's ACME section so that it has a CA, a storage file and a key type. Email is
// not given a default, and neither are the challenges, so those stay as they were before the call.
void ACMEConfiguration::SetDefaults() {
  // The same constant that getSafeACMECAServer returns for an empty address, so a section with
  // defaults and one with a cleared CAServer end up at the same CA.
  CAServer = std::string(kLetsEncryptProduction);
  // A relative name, so where it lies depends on how the path is resolved when it is used. Being
  // non-empty, it also satisfies the storage check in ValidateConfiguration; that check fails only
  // if the value has been cleared or was never set.
  Storage = "acme.json";
  // Has to be one of the spellings listed in the KeyType description further down. It is stored as
  // plain text, and nothing in this code checks it.
  KeyType = "RSA4096";
}

// Maps a configured CA address to the one to use. There are three outcomes: an empty address
// becomes the production constant, an address starting with one of two outdated prefixes is
// rewritten with a warning, and anything else comes back unchanged. The argument is not modified;
// the caller has to store the result, as SetEffectiveConfiguration does.
std::string getSafeACMECAServer(const std::string& ca_server) {
  // Handled first and without a warning, because an empty value means that no CA was chosen, not
  // that an outdated one was.
  if (ca_server.empty()) return std::string(kLetsEncryptProduction);
  // Filled by both rewriting branches below. The remaining branch returns directly, so the warning
  // at the end is reached only with a rewritten address in here.
  std::string fixed;
  // Matching on the prefix rather than on the whole string lets the path after it vary. It is
  // case-sensitive and includes the scheme if the constant does, so an address written in another
  // form falls through to the last branch.
  if (ca_server.starts_with(kLetsEncryptV1Production)) {
    fixed = ca_server;
    // Replaces the first "v01" by "v02", three characters for three, and keeps the rest: a tail
    // such as "/directory" is carried over as it is. This relies on the matched prefix containing
    // "v01". If the constant were changed to a text without it, find would return npos and replace
    // would throw std::out_of_range.
    fixed.replace(fixed.find("v01"), 3, "v02");
  } else if (ca_server.starts_with(kLetsEncryptFormerStaging)) {
    // Here the whole prefix is exchanged instead of a few characters, and what followed it is
    // appended again. If the address is the former staging prefix plus "/directory", the result is
    // kLetsEncryptV2Staging plus "/directory"; if it is the bare prefix, substr gives an empty
    // string and the result is the new prefix alone.
    fixed = std::string(kLetsEncryptV2Staging) + ca_server.substr(kLetsEncryptFormerStaging.size());
  } else {
    // Covers other CAs as well as addresses that are already current. They are returned without a
    // warning and without any check that they are well formed.
    return ca_server;
  }
  // The configuration keeps working with the rewritten address, so this is a warning and not an
  // error. The numbered placeholders let the new address appear twice while being passed once: {0}
  // is the configured value, {1} the replacement.
  log::Warnf(
      "The CA server {0:?} refers to a v01 endpoint of the ACME API, please change to {1:?}. "
      "Fallback to {1:?}.",
      ca_server, fixed);
  return fixed;
}

// Completes the configuration in place, after which the entry points, the Docker and Rancher
// intervals and the CA addresses can be used as they stand. It belongs after the user's settings
// have been applied, since it decides by what is still empty or not positive. The two entry point
// steps depend on their order; the steps after them are independent of one another.
void Configuration::SetEffectiveConfiguration() {
  // Applies only when no entry point at all is defined. A configuration with a single entry point
  // of any name gets no :80 added. This test has to come before the internal entry point is
  // inserted, because that insertion would make the list non-empty and the default would never be
  // created.
  if (EntryPoints.empty()) {
    // Inside this class the plain name EntryPoints means the member, so the type of the same name
    // has to be reached through its namespace.
    EntryPoints = static_::EntryPoints{};
    // The address has a port and no host part. Everything except the address comes from
    // EntryPoint::SetDefaults by way of DefaultEntryPoint.
    EntryPoints.Items().emplace(std::string(kDefaultEntryPointName), DefaultEntryPoint(":80"));
  }
  // Two conditions: a feature needs the internal entry point, and none is defined under its name.
  // An existing one is kept with its own address and settings. With an insecure API and no entry
  // points configured, the step above adds :80 and this one adds :8080; with only ping enabled and
  // routed to "web", nothing is added here.
  if (NeedsInternalEntryPoint(*this) && !EntryPoints.Items().contains(kDefaultInternalEntryPointName)) {
    // Worked out again because NeedsInternalEntryPoint says only that the entry point is needed,
    // not which feature asked for it, and the address depends on that.
    const bool insecure_rest = Providers && Providers->Rest && Providers->Rest->Insecure;
    // An insecure REST provider decides the address even when other features share the entry
    // point. With both the API and REST insecure, the API is therefore reached at
    // kDefaultInternalLoopbackAddress too, and :8080 is not opened. One arm of the conditional is
    // a std::string, so the literal in the other is converted to the same type.
    EntryPoints.Items().emplace(
        std::string(kDefaultInternalEntryPointName),
        DefaultEntryPoint(insecure_rest ? std::string(kDefaultInternalLoopbackAddress) : ":8080"));
  }
  // Replaces a zero or negative interval, which could not pace the polling: 0 and -5s both become
  // 15s, while 1s is kept. It is applied whether or not SwarmMode is on. The value repeats the one
  // in DockerProvider::SetDefaults, so the two should be changed together.
  if (Providers && Providers->Docker && Providers->Docker->SwarmModeRefreshSeconds <= types::Duration(0)) {
    Providers->Docker->SwarmModeRefreshSeconds = types::Duration(15s);
  }
  // The same correction for Rancher, except that this field is a plain integer count of seconds
  // and not a types::Duration. That is why it is compared with 0 and assigned 15 without a unit.
  // The number matches RancherProvider::SetDefaults.
  if (Providers && Providers->Rancher && Providers->Rancher->RefreshSeconds <= 0) {
    Providers->Rancher->RefreshSeconds = 15;
  }
  // Goes through Items() by non-const reference because the records themselves are updated; a copy
  // of each pair would lose the result. The key is not needed here.
  for (auto& [name, resolver] : CertificatesResolvers.Items()) {
    // Resolvers without an ACME section are left alone. For the others an empty address turns into
    // the production CA, so CAServer is non-empty from here on as long as the constants are.
    if (resolver.ACME) resolver.ACME->CAServer = getSafeACMECAServer(resolver.ACME->CAServer);
  }
}

// Checks the certificate resolvers and returns at the first failure, so a configuration with
// several problems reports one at a time, in the iteration order of the resolvers. It reads only
// Storage and Email, which SetEffectiveConfiguration does not touch, so its result is the same
// before and after that call. With no resolvers, the result is Ok.
platform::core::Status Configuration::ValidateConfiguration() const {
  // Carries the email from one ACME resolver to the next. It starts out empty, which the
  // comparison below takes to mean that there is nothing to compare with yet.
  std::string email;
  for (const auto& [name, resolver] : CertificatesResolvers) {
    // A resolver without ACME has neither storage nor email to check. Skipping it also leaves the
    // remembered email alone, so the ACME resolvers before and after it are still compared with
    // each other.
    if (!resolver.ACME) continue;
    // ACMEConfiguration::SetDefaults sets a storage name, so an empty one means that the value was
    // cleared or the defaults were not applied. Only emptiness is tested, not whether the location
    // can be written.
    if (resolver.ACME->Storage.empty()) {
      return platform::core::Failf(
          "unable to initialize certificates resolver {:?} with no storage location for the certificates", name);
    }
    // Compares with the email remembered from an earlier ACME resolver. For three resolvers with
    // the emails X, X and Y, the first has nothing to be compared with, the second matches, and
    // the third fails and is the one named in the message. The comparison is exact, so a
    // difference in letter case counts as a different email.
    if (!email.empty() && resolver.ACME->Email != email) {
      return platform::core::Failf(
          "unable to initialize certificates resolver {:?}, all the acme resolvers must use the same email", name);
    }
    email = resolver.ACME->Email;
  }
  return platform::core::Ok();
}

namespace {

// Shared by the four key-value stores, which differ only in their endpoint. It takes the common
// base by reference, so each derived record can be passed as *this and is changed in place.
// Username, Password and TLS are not reset, so this is not a way to clear a used record.
void SetKVDefaults(KVProvider& p, std::string endpoint) {
  p.RootKey = "drovane";
  // Replaces the whole list instead of appending, so calling SetDefaults twice still leaves a
  // single endpoint. Endpoints added earlier are dropped.
  p.Endpoints = {std::move(endpoint)};
}

}  // namespace

void ConsulProvider::SetDefaults() { SetKVDefaults(*this, "127.0.0.1:8500"); }
// Each store has its own type although the fields are the same, because SetDefaults has to pick a
// different endpoint for each one.
void EtcdProvider::SetDefaults() { SetKVDefaults(*this, "127.0.0.1:2379"); }
void ZooKeeperProvider::SetDefaults() { SetKVDefaults(*this, "127.0.0.1:2181"); }
void RedisProvider::SetDefaults() { SetKVDefaults(*this, "127.0.0.1:6379"); }

// Sets the values for a local Docker daemon. Constraints, TLS, UseBindPortIP and Network are not
// assigned, so on a record already in use they keep their old values.
void DockerProvider::SetDefaults() {
  Watch = true;
  ExposedByDefault = true;
  // A URL with the unix scheme. The third slash starts the absolute path of the socket. By the
  // field's description, a tcp endpoint may be given in its place.
  Endpoint = "unix:///var/run/docker.sock";
  // Equal to the member's initial value, so it has an effect only when the method is called on a
  // record where Swarm mode had been switched on.
  SwarmMode = false;
  // Set even though Swarm mode is off, so that turning on SwarmMode alone gives a usable interval.
  // SetEffectiveConfiguration falls back to the same 15 seconds.
  SwarmModeRefreshSeconds = types::Duration(15s);
  // Stored as unevaluated template text; nothing here expands the part in double braces. The
  // backquotes belong to the rule and enclose the host name once it has been filled in. The same
  // literal appears in the Rancher, Marathon and Consul catalog defaults and has to be edited in
  // each place to keep them alike.
  DefaultRule = "Host(`{{ normalize .Name }}`)";
}

// Ties each member pointer to its name, its key and its help text. The last macro argument starts
// with a dot because it is a chain of calls on an object that the macro supplies, so entries are
// added by extending the chain inside the closing parenthesis. The designated initialisers must
// follow the declaration order of their type: key, description, then label and file where the
// tables further down use them. A member without an entry is simply not described, and the
// compiler gives no notice of it.
OMBRIX_DESCRIBE(
    DockerProvider, "docker.Provider",
    .Field<&DockerProvider::Constraints>(
        "Constraints", {.key = "constraints",
                        .description = "Constraints is an expression that Drovane matches against the container's "
                                       "labels to determine whether to create any route for that container."})
        .Field<&DockerProvider::Watch>("Watch", {.key = "watch", .description = "Watch Docker Swarm events."})
        .Field<&DockerProvider::Endpoint>(
            "Endpoint",
            {.key = "endpoint", .description = "Docker server endpoint. Can be a tcp or a unix socket endpoint."})
        .Field<&DockerProvider::DefaultRule>("DefaultRule", {.key = "defaultRule", .description = "Default rule."})
        .Field<&DockerProvider::TLS>("TLS", {.key = "tls", .description = "Enable Docker TLS support."})
        .Field<&DockerProvider::ExposedByDefault>("ExposedByDefault", {.key = "exposedByDefault",
                                                                       .description = "Expose containers by default."})
        .Field<&DockerProvider::UseBindPortIP>(
            "UseBindPortIP",
            {.key = "useBindPortIP",
             .description = "Use the ip address from the bound port, rather than from the inner network."})
        .Field<&DockerProvider::SwarmMode>("SwarmMode",
                                           {.key = "swarmMode", .description = "Use Docker on Swarm Mode."})
        .Field<&DockerProvider::Network>("Network", {.key = "network", .description = "Default Docker network used."})
        .Field<&DockerProvider::SwarmModeRefreshSeconds>("SwarmModeRefreshSeconds",
                                                         {.key = "swarmModeRefreshSeconds",
                                                          .description = "Polling interval for swarm mode."}))
void RancherProvider::SetDefaults() {
  // IntervalPoll and Constraints are not assigned. A refresh interval is therefore set even where
  // interval polling has not been asked for, and is ready if it is switched on later.
  Watch = true;
  ExposedByDefault = true;
  // On by default, so by the field's description services in unhealthy or inactive states are
  // filtered out unless the user turns this off.
  EnableServiceHealthFilter = true;
  DefaultRule = "Host(`{{ normalize .Name }}`)";
  // A bare number of seconds, because the field is an integer. SetEffectiveConfiguration puts the
  // same 15 back when a configured value is zero or negative.
  RefreshSeconds = 15;
  // Unlike the "drovane" prefix of the Consul catalog provider, this one is used for accessing the
  // Rancher metadata service, where it selects the version; it has nothing to do with labels or
  // tags.
  Prefix = "latest";
}

// Sets up a Marathon server on the local machine, with all four of its time limits. Trace,
// ForceTaskHostname, RespectReadinessChecks, the DCOS token, TLS and Basic are left as they are,
// so no credentials are introduced by the defaults.
void MarathonProvider::SetDefaults() {
  Watch = true;
  Endpoint = "http://127.0.0.1:8080";
  ExposedByDefault = true;
  // These four limits are independent settings. SetEffectiveConfiguration does not look at them,
  // so a value configured as zero reaches the provider as zero.
  DialerTimeout = types::Duration(5s);
  // Much longer than the dial and handshake limits beside it: those concern setting up the
  // connection, while this one also has to leave the server time to produce its answer.
  ResponseHeaderTimeout = types::Duration(60s);
  TLSHandshakeTimeout = types::Duration(5s);
  KeepAlive = types::Duration(10s);
  DefaultRule = "Host(`{{ normalize .Name }}`)";
}

// Leaves RequireConsistent, Stale, Cache and Constraints alone, so no particular read mode is
// chosen by the defaults.
void ConsulCatalogProvider::SetDefaults() {
  // Endpoint is an optional, so it has to hold a record before the arrow on the next line may be
  // used; calling through an empty one is undefined behaviour. Assigning a fresh record also
  // discards a token, TLS settings or HTTP credentials from an earlier one.
  Endpoint = ConsulCatalogEndpoint{};
  // Needed in addition to the construction above, which leaves Address empty. Only the address is
  // filled in, so Scheme, DataCenter and Token remain empty strings.
  Endpoint->SetDefaults();
  // A types::Duration, unlike Rancher's integer field. It is not among the intervals that
  // SetEffectiveConfiguration corrects, so this default is the only place here where it gets a
  // value.
  RefreshInterval = types::Duration(15s);
  // Repeated as "Default 'drovane'" in the help text of the field's table entry, as is the 15 s
  // interval. Those texts are plain strings and have to be updated by hand when a default changes.
  Prefix = "drovane";
  ExposedByDefault = true;
  DefaultRule = "Host(`{{ normalize .Name }}`)";
}

// Describes every member of the record, including IntervalPoll, which has no default of its own
// above. The unit of RefreshSeconds appears only in its name and help text, since the field is a
// bare integer. The strings given as keys are what the described configuration uses, so renaming a
// C++ member needs only the member pointer changed, while changing a key changes the setting's
// name for users.
OMBRIX_DESCRIBE(
    RancherProvider, "rancher.Provider",
    .Field<&RancherProvider::Constraints>(
        "Constraints", {.key = "constraints",
                        .description = "Constraints is an expression that Drovane matches against the container's "
                                       "labels to determine whether to create any route for that container."})
        .Field<&RancherProvider::Watch>("Watch", {.key = "watch", .description = "Watch provider."})
        .Field<&RancherProvider::DefaultRule>("DefaultRule", {.key = "defaultRule", .description = "Default rule."})
        .Field<&RancherProvider::ExposedByDefault>("ExposedByDefault", {.key = "exposedByDefault",
                                                                        .description = "Expose containers by default."})
        .Field<&RancherProvider::EnableServiceHealthFilter>(
            "EnableServiceHealthFilter", {.key = "enableServiceHealthFilter",
                                          .description = "Filter services with unhealthy states and inactive states."})
        .Field<&RancherProvider::RefreshSeconds>("RefreshSeconds",
                                                 {.key = "refreshSeconds",
                                                  .description = "Defines the polling interval in seconds."})
        .Field<&RancherProvider::IntervalPoll>(
            "IntervalPoll",
            {.key = "intervalPoll",
             .description = "Poll the Rancher metadata service every 'rancher.refreshseconds' (less accurate)."})
        .Field<&RancherProvider::Prefix>("Prefix",
                                         {.key = "prefix",
                                          .description = "Prefix used for accessing the Rancher metadata service."}))
OMBRIX_DESCRIBE(MarathonBasic, "marathon.Basic",
                .Field<&MarathonBasic::HTTPBasicAuthUser>("HTTPBasicAuthUser",
                                                          {.key = "httpBasicAuthUser",
                                                           .description = "Basic authentication User."})
                    .Field<&MarathonBasic::HTTPBasicPassword>("HTTPBasicPassword",
                                                              {.key = "httpBasicPassword",
                                                               .description = "Basic authentication Password."}))
OMBRIX_DESCRIBE(
    MarathonProvider, "marathon.Provider",
    .Field<&MarathonProvider::Constraints>(
        "Constraints", {.key = "constraints",
                        .description = "Constraints is an expression that Drovane matches against the application's "
                                       "labels to determine whether to create any route for that application."})
        .Field<&MarathonProvider::Trace>("Trace", {.key = "trace", .description = "Display additional provider logs."})
        .Field<&MarathonProvider::Watch>("Watch", {.key = "watch", .description = "Watch provider."})
        .Field<&MarathonProvider::Endpoint>(
            "Endpoint",
            {.key = "endpoint",
             .description = "Marathon server endpoint. You can also specify multiple endpoint for Marathon."})
        .Field<&MarathonProvider::DefaultRule>("DefaultRule", {.key = "defaultRule", .description = "Default rule."})
        .Field<&MarathonProvider::ExposedByDefault>("ExposedByDefault",
                                                    {.key = "exposedByDefault",
                                                     .description = "Expose Marathon apps by default."})
        .Field<&MarathonProvider::DCOSToken>(
            "DCOSToken",
            {.key = "dcosToken",
             .description = "DCOSToken for DCOS environment, This will override the Authorization header."})
        .Field<&MarathonProvider::TLS>("TLS", {.key = "tls", .description = "Enable TLS support."})
        .Field<&MarathonProvider::DialerTimeout>("DialerTimeout", {.key = "dialerTimeout",
                                                                   .description = "Set a dialer timeout for Marathon."})
        .Field<&MarathonProvider::ResponseHeaderTimeout>("ResponseHeaderTimeout",
                                                         {.key = "responseHeaderTimeout",
                                                          .description = "Set a response header timeout for Marathon."})
        .Field<&MarathonProvider::TLSHandshakeTimeout>("TLSHandshakeTimeout",
                                                       {.key = "tlsHandshakeTimeout",
                                                        .description = "Set a TLS handshake timeout for Marathon."})
        .Field<&MarathonProvider::KeepAlive>("KeepAlive",
                                             {.key = "keepAlive", .description = "Set a TCP Keep Alive time."})
        .Field<&MarathonProvider::ForceTaskHostname>("ForceTaskHostname",
                                                     {.key = "forceTaskHostname",
                                                      .description = "Force to use the task's hostname."})
        .Field<&MarathonProvider::Basic>("Basic", {.key = "basic", .description = "Enable basic authentication."})
        .Field<&MarathonProvider::RespectReadinessChecks>(
            "RespectReadinessChecks",
            {.key = "respectReadinessChecks",
             .description = "Filter out tasks with non-successful readiness checks during deployments."}))
OMBRIX_DESCRIBE(ConsulCatalogHTTPAuth, "consulcatalog.EndpointHTTPAuthConfig",
                .Field<&ConsulCatalogHTTPAuth::Username>("Username",
                                                         {.key = "username", .description = "Basic Auth username"})
                    .Field<&ConsulCatalogHTTPAuth::Password>("Password",
                                                             {.key = "password", .description = "Basic Auth password"}))
OMBRIX_DESCRIBE(
    ConsulCatalogEndpoint, "consulcatalog.EndpointConfig",
    .Field<&ConsulCatalogEndpoint::Address>("Address",
                                            {.key = "address", .description = "The address of the Consul server"})
        .Field<&ConsulCatalogEndpoint::Scheme>("Scheme",
                                               {.key = "scheme", .description = "The URI scheme for the Consul server"})
        .Field<&ConsulCatalogEndpoint::DataCenter>(
            "DataCenter", {.key = "datacenter",
                           .description = "Data center to use. If not provided, the default agent data center is used"})
        .Field<&ConsulCatalogEndpoint::Token>(
            "Token", {.key = "token",
                      .description =
                          "Token is used to provide a per-request ACL token which overrides the agent's default token"})
        .Field<&ConsulCatalogEndpoint::TLS>("TLS", {.key = "tls", .description = "Enable TLS support."})
        .Field<&ConsulCatalogEndpoint::HTTPAuth>("HTTPAuth",
                                                 {.key = "httpAuth", .description = "Auth info to use for http access"})
        .Field<&ConsulCatalogEndpoint::EndpointWaitTime>(
            "EndpointWaitTime", {.key = "endpointWaitTime",
                                 .description = "WaitTime limits how long a Watch will block. If not provided, the "
                                                "agent default values will be used"}))
OMBRIX_DESCRIBE(
    ConsulCatalogProvider, "consulcatalog.Provider",
    .Field<&ConsulCatalogProvider::Constraints>(
        "Constraints", {.key = "constraints",
                        .description = "Constraints is an expression that Drovane matches against the container's "
                                       "labels to determine whether to create any route for that container."})
        .Field<&ConsulCatalogProvider::Endpoint>("Endpoint",
                                                 {.key = "endpoint", .description = "Consul endpoint settings"})
        .Field<&ConsulCatalogProvider::Prefix>("Prefix",
                                               {.key = "prefix",
                                                .description = "Prefix for consul service tags. Default 'drovane'"})
        .Field<&ConsulCatalogProvider::RefreshInterval>("RefreshInterval",
                                                        {.key = "refreshInterval",
                                                         .description = "Interval for check Consul API. Default 15s"})
        .Field<&ConsulCatalogProvider::RequireConsistent>("RequireConsistent",
                                                          {.key = "requireConsistent",
                                                           .description = "Forces the read to be fully consistent."})
        .Field<&ConsulCatalogProvider::Stale>("Stale", {.key = "stale",
                                                        .description = "Use stale consistency for catalog reads."})
        .Field<&ConsulCatalogProvider::Cache>("Cache", {.key = "cache",
                                                        .description = "Use local agent caching for catalog reads."})
        .Field<&ConsulCatalogProvider::ExposedByDefault>("ExposedByDefault",
                                                         {.key = "exposedByDefault",
                                                          .description = "Expose containers by default."})
        .Field<&ConsulCatalogProvider::DefaultRule>("DefaultRule",
                                                    {.key = "defaultRule", .description = "Default rule."}))
OMBRIX_DESCRIBE(RestProvider, "rest.Provider",
                .Field<&RestProvider::Insecure>(
                    "Insecure", {.key = "insecure",
                                 .description = "Activate REST Provider directly on the entryPoint named drovane."}))
OMBRIX_DESCRIBE(
    FileProvider, "file.Provider",
    .Field<&FileProvider::Directory>(
        "Directory", {.key = "directory",
                      .description = "Load dynamic configuration from one or more .toml or .yml files in a directory."})
        .Field<&FileProvider::Watch>("Watch", {.key = "watch", .description = "Watch provider."})
        .Field<&FileProvider::Filename>("Filename",
                                        {.key = "filename", .description = "Load dynamic configuration from a file."})
        .Field<&FileProvider::DebugLogGeneratedTemplate>(
            "DebugLogGeneratedTemplate", {.key = "debugLogGeneratedTemplate",
                                          .description = "Enable debug logging of generated configuration template."}))
OMBRIX_DESCRIBE(KVProvider, "kv.Provider",
                .Field<&KVProvider::RootKey>("RootKey", {.key = "rootKey", .description = "Root key used for KV store"})
                    .Field<&KVProvider::Endpoints>("Endpoints",
                                                   {.key = "endpoints", .description = "KV store endpoints"})
                    .Field<&KVProvider::Username>("Username", {.key = "username", .description = "KV Username"})
                    .Field<&KVProvider::Password>("Password", {.key = "password", .description = "KV Password"})
                    .Field<&KVProvider::TLS>("TLS", {.key = "tls", .description = "Enable TLS support"}))
OMBRIX_DESCRIBE(ConsulProvider, "consul.Provider", .Embed<KVProvider>("Provider"))
OMBRIX_DESCRIBE(EtcdProvider, "etcd.Provider", .Embed<KVProvider>("Provider"))
OMBRIX_DESCRIBE(ZooKeeperProvider, "zk.Provider", .Embed<KVProvider>("Provider"))
OMBRIX_DESCRIBE(RedisProvider, "redis.Provider", .Embed<KVProvider>("Provider"))
OMBRIX_DESCRIBE(
    KubernetesCRDProvider, "crd.Provider",
    .Field<&KubernetesCRDProvider::Endpoint>(
        "Endpoint",
        {.key = "endpoint", .description = "Kubernetes server endpoint (required for external cluster client)."})
        .Field<&KubernetesCRDProvider::Token>(
            "Token", {.key = "token", .description = "Kubernetes bearer token (not needed for in-cluster client)."})
        .Field<&KubernetesCRDProvider::CertAuthFilePath>(
            "CertAuthFilePath",
            {.key = "certAuthFilePath",
             .description = "Kubernetes certificate authority file path (not needed for in-cluster client)."})
        .Field<&KubernetesCRDProvider::DisablePassHostHeaders>("DisablePassHostHeaders",
                                                               {.key = "disablePassHostHeaders",
                                                                .description = "Kubernetes disable PassHost Headers."})
        .Field<&KubernetesCRDProvider::Namespaces>("Namespaces",
                                                   {.key = "namespaces", .description = "Kubernetes namespaces."})
        .Field<&KubernetesCRDProvider::LabelSelector>("LabelSelector",
                                                      {.key = "labelSelector",
                                                       .description = "Kubernetes label selector to use."})
        .Field<&KubernetesCRDProvider::IngressClass>(
            "IngressClass",
            {.key = "ingressClass", .description = "Value of kubernetes.io/ingress.class annotation to watch for."})
        .Field<&KubernetesCRDProvider::ThrottleDuration>("ThrottleDuration",
                                                         {.key = "throttleDuration",
                                                          .description = "Ingress refresh throttle duration"}))
OMBRIX_DESCRIBE(
    KubernetesIngressEndpoint, "ingress.EndpointIngress",
    .Field<&KubernetesIngressEndpoint::IP>("IP",
                                           {.key = "ip", .description = "IP used for Kubernetes Ingress endpoints."})
        .Field<&KubernetesIngressEndpoint::Hostname>("Hostname",
                                                     {.key = "hostname",
                                                      .description = "Hostname used for Kubernetes Ingress endpoints."})
        .Field<&KubernetesIngressEndpoint::PublishedService>(
            "PublishedService",
            {.key = "publishedService", .description = "Published Kubernetes Service to copy status from."}))
OMBRIX_DESCRIBE(
    KubernetesIngressProvider, "ingress.Provider",
    .Field<&KubernetesIngressProvider::Endpoint>(
        "Endpoint",
        {.key = "endpoint", .description = "Kubernetes server endpoint (required for external cluster client)."})
        .Field<&KubernetesIngressProvider::Token>(
            "Token", {.key = "token", .description = "Kubernetes bearer token (not needed for in-cluster client)."})
        .Field<&KubernetesIngressProvider::CertAuthFilePath>(
            "CertAuthFilePath",
            {.key = "certAuthFilePath",
             .description = "Kubernetes certificate authority file path (not needed for in-cluster client)."})
        .Field<&KubernetesIngressProvider::DisablePassHostHeaders>(
            "DisablePassHostHeaders",
            {.key = "disablePassHostHeaders", .description = "Kubernetes disable PassHost Headers."})
        .Field<&KubernetesIngressProvider::Namespaces>("Namespaces",
                                                       {.key = "namespaces", .description = "Kubernetes namespaces."})
        .Field<&KubernetesIngressProvider::LabelSelector>("LabelSelector",
                                                          {.key = "labelSelector",
                                                           .description = "Kubernetes Ingress label selector to use."})
        .Field<&KubernetesIngressProvider::IngressClass>(
            "IngressClass",
            {.key = "ingressClass", .description = "Value of kubernetes.io/ingress.class annotation to watch for."})
        .Field<&KubernetesIngressProvider::IngressEndpoint>("IngressEndpoint",
                                                            {.key = "ingressEndpoint",
                                                             .description = "Kubernetes Ingress Endpoint."})
        .Field<&KubernetesIngressProvider::ThrottleDuration>("ThrottleDuration",
                                                             {.key = "throttleDuration",
                                                              .description = "Ingress refresh throttle duration"}))
OMBRIX_DESCRIBE(
    ACMEConfiguration, "acme.Configuration",
    .Field<&ACMEConfiguration::Email>("Email", {.key = "email", .description = "Email address used for registration."})
        .Field<&ACMEConfiguration::CAServer>("CAServer", {.key = "caServer", .description = "CA server to use."})
        .Field<&ACMEConfiguration::Storage>("Storage", {.key = "storage", .description = "Storage to use."})
        .Field<&ACMEConfiguration::KeyType>(
            "KeyType", {.key = "keyType",
                        .description = "KeyType used for generating certificate private key. Allow value 'EC256', "
                                       "'EC384', 'RSA2048', 'RSA4096', 'RSA8192'."})
        .Field<&ACMEConfiguration::DNSChallenge>("DNSChallenge", {.key = "dnsChallenge",
                                                                  .description = "Activate DNS-01 Challenge.",
                                                                  .label = "allowEmpty",
                                                                  .file = "allowEmpty"})
        .Field<&ACMEConfiguration::HTTPChallenge>("HTTPChallenge", {.key = "httpChallenge",
                                                                    .description = "Activate HTTP-01 Challenge.",
                                                                    .label = "allowEmpty",
                                                                    .file = "allowEmpty"})
        .Field<&ACMEConfiguration::TLSChallenge>("TLSChallenge", {.key = "tlsChallenge",
                                                                  .description = "Activate TLS-ALPN-01 Challenge.",
                                                                  .label = "allowEmpty",
                                                                  .file = "allowEmpty"}))
OMBRIX_DESCRIBE(
    ACMEDNSChallenge, "acme.DNSChallenge",
    .Field<&ACMEDNSChallenge::Provider>("Provider",
                                        {.key = "provider",
                                         .description = "Use a DNS-01 based challenge provider rather than HTTPS."})
        .Field<&ACMEDNSChallenge::DelayBeforeCheck>(
            "DelayBeforeCheck",
            {.key = "delayBeforeCheck",
             .description =
                 "Assume DNS propagates after a delay in seconds rather than finding and querying nameservers."})
        .Field<&ACMEDNSChallenge::Resolvers>(
            "Resolvers",
            {.key = "resolvers", .description = "Use following DNS servers to resolve the FQDN authority."})
        .Field<&ACMEDNSChallenge::DisablePropagationCheck>(
            "DisablePropagationCheck", {.key = "disablePropagationCheck",
                                        .description = "Disable the DNS propagation checks before notifying ACME that "
                                                       "the DNS challenge is ready. [not recommended]"}))
OMBRIX_DESCRIBE(ACMEHTTPChallenge, "acme.HTTPChallenge",
                .Field<&ACMEHTTPChallenge::EntryPoint>("EntryPoint", {.key = "entryPoint",
                                                                      .description = "HTTP challenge EntryPoint"}))
// No fields: clang takes the std::move of the bare record in the macro for a pessimizing one.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpessimizing-move"
#endif
OMBRIX_DESCRIBE(ACMETLSChallenge, "acme.TLSChallenge", )
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

OMBRIX_DESCRIBE(
    Global, "static.Global",
    .Field<&Global::CheckNewVersion>("CheckNewVersion",
                                     {.key = "checkNewVersion",
                                      .description = "Periodically check if a new version has been released.",
                                      .label = "allowEmpty"})
        .Field<&Global::SendAnonymousUsage>("SendAnonymousUsage",
                                            {.key = "sendAnonymousUsage",
                                             .description = "Periodically send anonymous usage statistics. If the "
                                                            "option is not specified, it will be enabled by default.",
                                             .label = "allowEmpty"}))

OMBRIX_DESCRIBE(
    ForwardingTimeouts, "static.ForwardingTimeouts",
    .Field<&ForwardingTimeouts::DialTimeout>(
        "DialTimeout", {.key = "dialTimeout",
                        .description = "The amount of time to wait until a connection to a backend server can be "
                                       "established. If zero, no timeout exists."})
        .Field<&ForwardingTimeouts::ResponseHeaderTimeout>(
            "ResponseHeaderTimeout",
            {.key = "responseHeaderTimeout",
             .description = "The amount of time to wait for a server's response headers after fully writing the "
                            "request (including its body, if any). If zero, no timeout exists."})
        .Field<&ForwardingTimeouts::IdleConnTimeout>(
            "IdleConnTimeout", {.key = "idleConnTimeout",
                                .description = "The maximum period for which an idle HTTP keep-alive connection will "
                                               "remain open before closing itself"}))

OMBRIX_DESCRIBE(
    ServersTransport, "static.ServersTransport",
    .Field<&ServersTransport::InsecureSkipVerify>("InsecureSkipVerify",
                                                  {.key = "insecureSkipVerify",
                                                   .description = "Disable SSL certificate verification."})
        .Field<&ServersTransport::RootCAs>("RootCAs", {.key = "rootCAs",
                                                       .description = "Add cert file for self-signed certificate."})
        .Field<&ServersTransport::MaxIdleConnsPerHost>(
            "MaxIdleConnsPerHost", {.key = "maxIdleConnsPerHost",
                                    .description = "If non-zero, controls the maximum idle (keep-alive) to keep "
                                                   "per-host. If zero, DefaultMaxIdleConnsPerHost is used"})
        .Field<&ServersTransport::ForwardingTimeouts>(
            "ForwardingTimeouts",
            {.key = "forwardingTimeouts", .description = "Timeouts for requests forwarded to the backend servers."}))

OMBRIX_DESCRIBE(
    Providers, "static.Providers",
    .Field<&Providers::ProvidersThrottleDuration>(
        "ProvidersThrottleDuration",
        {.key = "providersThrottleDuration",
         .description =
             "Backends throttle duration: minimum duration between 2 events from providers before applying a new "
             "configuration. It avoids unnecessary reloads if multiples events are sent in a short amount of time."})
        .Field<&Providers::Docker>("Docker", {.key = "docker",
                                              .description = "Enable Docker backend with default settings.",
                                              .label = "allowEmpty",
                                              .file = "allowEmpty"})
        .Field<&Providers::File>("File", {.key = "file", .description = "Enable File backend with default settings."})
        .Field<&Providers::Marathon>("Marathon", {.key = "marathon",
                                                  .description = "Enable Marathon backend with default settings.",
                                                  .label = "allowEmpty",
                                                  .file = "allowEmpty"})
        .Field<&Providers::KubernetesIngress>("KubernetesIngress",
                                              {.key = "kubernetesIngress",
                                               .description = "Enable Kubernetes backend with default settings.",
                                               .label = "allowEmpty",
                                               .file = "allowEmpty"})
        .Field<&Providers::KubernetesCRD>("KubernetesCRD",
                                          {.key = "kubernetesCRD",
                                           .description = "Enable Kubernetes backend with default settings.",
                                           .label = "allowEmpty",
                                           .file = "allowEmpty"})
        .Field<&Providers::Rest>("Rest", {.key = "rest",
                                          .description = "Enable Rest backend with default settings.",
                                          .label = "allowEmpty",
                                          .file = "allowEmpty"})
        .Field<&Providers::Rancher>("Rancher", {.key = "rancher",
                                                .description = "Enable Rancher backend with default settings.",
                                                .label = "allowEmpty",
                                                .file = "allowEmpty"})
        .Field<&Providers::ConsulCatalog>("ConsulCatalog",
                                          {.key = "consulCatalog",
                                           .description = "Enable ConsulCatalog backend with default settings."})
        .Field<&Providers::Consul>("Consul", {.key = "consul",
                                              .description = "Enable Consul backend with default settings.",
                                              .label = "allowEmpty",
                                              .file = "allowEmpty"})
        .Field<&Providers::Etcd>("Etcd", {.key = "etcd",
                                          .description = "Enable Etcd backend with default settings.",
                                          .label = "allowEmpty",
                                          .file = "allowEmpty"})
        .Field<&Providers::ZooKeeper>("ZooKeeper", {.key = "zooKeeper",
                                                    .description = "Enable ZooKeeper backend with default settings.",
                                                    .label = "allowEmpty",
                                                    .file = "allowEmpty"})
        .Field<&Providers::Redis>("Redis", {.key = "redis",
                                            .description = "Enable Redis backend with default settings.",
                                            .label = "allowEmpty",
                                            .file = "allowEmpty"}))

// DashboardAssets is set by the program and never read or written by a source: not described.
OMBRIX_DESCRIBE(
    API, "static.API",
    .Field<&API::Insecure>("Insecure",
                           {.key = "insecure", .description = "Activate API directly on the entryPoint named drovane."})
        .Field<&API::Dashboard>("Dashboard", {.key = "dashboard", .description = "Activate dashboard."})
        .Field<&API::Debug>("Debug", {.key = "debug",
                                      .description = "Enable additional endpoints for debugging and profiling."}))

OMBRIX_DESCRIBE(Tracing, "static.Tracing",
                .Field<&Tracing::ServiceName>("ServiceName",
                                              {.key = "serviceName", .description = "Set the name for this service."})
                    .Field<&Tracing::SpanNameLimit>(
                        "SpanNameLimit",
                        {.key = "spanNameLimit",
                         .description = "Set the maximum character limit for Span names (default 0 = no limit)."})
                    .Field<&Tracing::Jaeger>("Jaeger", {.key = "jaeger",
                                                        .description = "Settings for Jaeger.",
                                                        .label = "allowEmpty",
                                                        .file = "allowEmpty"})
                    .Field<&Tracing::Zipkin>("Zipkin", {.key = "zipkin",
                                                        .description = "Settings for Zipkin.",
                                                        .label = "allowEmpty",
                                                        .file = "allowEmpty"})
                    .Field<&Tracing::Datadog>("Datadog", {.key = "datadog",
                                                          .description = "Settings for Datadog.",
                                                          .label = "allowEmpty",
                                                          .file = "allowEmpty"})
                    .Field<&Tracing::Instana>("Instana", {.key = "instana",
                                                          .description = "Settings for Instana.",
                                                          .label = "allowEmpty",
                                                          .file = "allowEmpty"})
                    .Field<&Tracing::Haystack>("Haystack", {.key = "haystack",
                                                            .description = "Settings for Haystack.",
                                                            .label = "allowEmpty",
                                                            .file = "allowEmpty"})
                    .Field<&Tracing::Elastic>("Elastic", {.key = "elastic",
                                                          .description = "Settings for Elastic.",
                                                          .label = "allowEmpty",
                                                          .file = "allowEmpty"}))

OMBRIX_DESCRIBE(CertificateResolver, "static.CertificateResolver",
                .Field<&CertificateResolver::ACME>("ACME",
                                                   {.key = "acme",
                                                    .description = "Enable ACME (Let's Encrypt): automatic SSL."}))

OMBRIX_DESCRIBE(
    Configuration, "static.Configuration",
    .Field<&Configuration::Global>("Global", {.key = "global", .description = "Global configuration options"})
        .Field<&Configuration::ServersTransport>("ServersTransport", {.key = "serversTransport",
                                                                      .description = "Servers default transport."})
        .Field<&Configuration::EntryPoints>("EntryPoints",
                                            {.key = "entryPoints", .description = "Entry points definition."})
        .Field<&Configuration::Providers>("Providers", {.key = "providers", .description = "Providers configuration."})
        .Field<&Configuration::API>(
            "API", {.key = "api", .description = "Enable api/dashboard.", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Configuration::Metrics>("Metrics", {.key = "metrics", .description = "Enable a metrics exporter."})
        .Field<&Configuration::Ping>(
            "Ping", {.key = "ping", .description = "Enable ping.", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Configuration::Log>(
            "Log", {.key = "log", .description = "Drovane log settings.", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Configuration::AccessLog>(
            "AccessLog",
            {.key = "accessLog", .description = "Access log settings.", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&Configuration::Tracing>("Tracing", {.key = "tracing",
                                                    .description = "OpenTracing configuration.",
                                                    .label = "allowEmpty",
                                                    .file = "allowEmpty"})
        .Field<&Configuration::HostResolver>("HostResolver", {.key = "hostResolver",
                                                              .description = "Enable CNAME Flattening.",
                                                              .label = "allowEmpty",
                                                              .file = "allowEmpty"})
        .Field<&Configuration::CertificatesResolvers>("CertificatesResolvers",
                                                      {.key = "certificatesResolvers",
                                                       .description = "Certificates resolvers configuration."}))

}  // namespace engine::config::static_
