/*
 * Supplies the behaviour and the field tables behind the plain HTTP router and service records.
 * The SetDefaults methods overwrite single members without looking at their current value, so they
 * have to run before configured values are written into a record. Mergeable compares two load
 * balancers while leaving their servers aside. The OMBRIX_DESCRIBE tables bind each listed member,
 * through a member pointer, to a name and to options such as its key. A member added to a record
 * joins the defaulted == by itself, but it has to be added by hand to its table and, for
 * ServersLoadBalancer, to Mergeable.
 */
#include "engine/pkg/config/dynamic/http_config.h"

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::config::dynamic {

// The assignment is unconditional: called on a server whose Scheme is already "https", it would
// put "http" back. URL and Port are left alone.
void Server::SetDefaults() { Scheme = "http"; }
// Turns an absent value into a present true. Because the member is an optional, a false written
// later stays distinct from a value that was not given.
void HealthCheck::SetDefaults() { FollowRedirects = true; }
// Reaches this one member only: HealthCheck stays absent if it was absent, and records in Servers
// need their own SetDefaults call. A record that went through here holds true where an untouched
// one holds nothing, and Mergeable treats those two as different.
void ServersLoadBalancer::SetDefaults() { PassHostHeader = true; }
// Works on one service entry, so a list of services needs the call on each entry. A configured
// weight of 0 written afterwards remains a present 0 and does not fall back to 1.
void WRRService::SetDefaults() { Weight = 1; }
// Stores a present -1, which differs both from an absent size and from a configured 0. Service and
// Mirrors are not touched.
void Mirroring::SetDefaults() { MaxBodySize = -1; }

// Names the compared fields one by one, so a new field is ignored here until it is added to the
// expression. For example, two records with PassHostHeader true and nothing else set but different
// Servers give true, while true against an absent PassHostHeader gives false.
bool ServersLoadBalancer::Mergeable(const ServersLoadBalancer& other) const {
  // The compared members are optionals: two absent values are equal, an absent and a present one
  // are not, and two present ones compare by content. A present but empty Sticky on one side and
  // none on the other therefore prevents a merge.
  return Sticky == other.Sticky && HealthCheck == other.HealthCheck && PassHostHeader == other.PassHostHeader &&
         ResponseForwarding == other.ResponseForwarding;
}

// Each table is a chain of Field calls whose commas sit inside parentheses, so the preprocessor
// does not split on them; a comma between the angle brackets would not be protected that way. The
// options differ between similar members and should not be copied blindly: TLS in Router and Model
// and Sticky in ServersLoadBalancer set "allowEmpty" for both label and file, Cookie in Sticky
// sets it for label only, and Sticky in WeightedRoundRobin for neither. Server's Scheme and Port
// give no key.
OMBRIX_DESCRIBE(RouterTLSConfig, "dynamic.RouterTLSConfig",
                .Field<&RouterTLSConfig::Options>("Options", {.key = "options"})
                    .Field<&RouterTLSConfig::CertResolver>("CertResolver", {.key = "certResolver"})
                    .Field<&RouterTLSConfig::Domains>("Domains", {.key = "domains"}))

OMBRIX_DESCRIBE(Router, "dynamic.Router",
                .Field<&Router::EntryPoints>("EntryPoints", {.key = "entryPoints"})
                    .Field<&Router::Middlewares>("Middlewares", {.key = "middlewares"})
                    .Field<&Router::Service>("Service", {.key = "service"})
                    .Field<&Router::Rule>("Rule", {.key = "rule"})
                    .Field<&Router::Priority>("Priority", {.key = "priority", .toml_omitzero = true})
                    .Field<&Router::TLS>("TLS", {.key = "tls", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(Model, "dynamic.Model",
                .Field<&Model::Middlewares>("Middlewares", {.key = "middlewares"})
                    .Field<&Model::TLS>("TLS", {.key = "tls", .label = "allowEmpty", .file = "allowEmpty"}))

OMBRIX_DESCRIBE(Cookie, "dynamic.Cookie",
                .Field<&Cookie::Name>("Name", {.key = "name"})
                    .Field<&Cookie::Secure>("Secure", {.key = "secure"})
                    .Field<&Cookie::HTTPOnly>("HTTPOnly", {.key = "httpOnly"})
                    .Field<&Cookie::SameSite>("SameSite", {.key = "sameSite"}))

OMBRIX_DESCRIBE(Sticky, "dynamic.Sticky", .Field<&Sticky::Cookie>("Cookie", {.key = "cookie", .label = "allowEmpty"}))

OMBRIX_DESCRIBE(
    Server, "dynamic.Server",
    .Field<&Server::URL>("URL", {.key = "url"}).Field<&Server::Scheme>("Scheme", {}).Field<&Server::Port>("Port", {}))

OMBRIX_DESCRIBE(HealthCheck, "dynamic.HealthCheck",
                .Field<&HealthCheck::Scheme>("Scheme", {.key = "scheme"})
                    .Field<&HealthCheck::Path>("Path", {.key = "path"})
                    .Field<&HealthCheck::Port>("Port", {.key = "port", .toml_omitzero = true})
                    .Field<&HealthCheck::Interval>("Interval", {.key = "interval"})
                    .Field<&HealthCheck::Timeout>("Timeout", {.key = "timeout"})
                    .Field<&HealthCheck::Hostname>("Hostname", {.key = "hostname"})
                    .Field<&HealthCheck::FollowRedirects>("FollowRedirects", {.key = "followRedirects", .always = true})
                    .Field<&HealthCheck::Headers>("Headers", {.key = "headers"}))

OMBRIX_DESCRIBE(ResponseForwarding, "dynamic.ResponseForwarding",
                .Field<&ResponseForwarding::FlushInterval>("FlushInterval", {.key = "flushInterval"}))

OMBRIX_DESCRIBE(
    ServersLoadBalancer, "dynamic.ServersLoadBalancer",
    .Field<&ServersLoadBalancer::Sticky>("Sticky", {.key = "sticky", .label = "allowEmpty", .file = "allowEmpty"})
        .Field<&ServersLoadBalancer::Servers>("Servers", {.key = "servers", .label_slice_as_struct = "server"})
        .Field<&ServersLoadBalancer::HealthCheck>("HealthCheck", {.key = "healthCheck"})
        .Field<&ServersLoadBalancer::PassHostHeader>("PassHostHeader", {.key = "passHostHeader", .always = true})
        .Field<&ServersLoadBalancer::ResponseForwarding>("ResponseForwarding", {.key = "responseForwarding"}))

OMBRIX_DESCRIBE(
    WRRService, "dynamic.WRRService",
    .Field<&WRRService::Name>("Name", {.key = "name"}).Field<&WRRService::Weight>("Weight", {.key = "weight"}))

OMBRIX_DESCRIBE(WeightedRoundRobin, "dynamic.WeightedRoundRobin",
                .Field<&WeightedRoundRobin::Services>("Services", {.key = "services"})
                    .Field<&WeightedRoundRobin::Sticky>("Sticky", {.key = "sticky"}))

OMBRIX_DESCRIBE(
    MirrorService, "dynamic.MirrorService",
    .Field<&MirrorService::Name>("Name", {.key = "name"}).Field<&MirrorService::Percent>("Percent", {.key = "percent"}))

OMBRIX_DESCRIBE(Mirroring, "dynamic.Mirroring",
                .Field<&Mirroring::Service>("Service", {.key = "service"})
                    .Field<&Mirroring::MaxBodySize>("MaxBodySize", {.key = "maxBodySize"})
                    .Field<&Mirroring::Mirrors>("Mirrors", {.key = "mirrors"}))

OMBRIX_DESCRIBE(Service, "dynamic.Service",
                .Field<&Service::LoadBalancer>("LoadBalancer", {.key = "loadBalancer"})
                    .Field<&Service::Weighted>("Weighted", {.key = "weighted"})
                    .Field<&Service::Mirroring>("Mirroring", {.key = "mirroring"}))

}  // namespace engine::config::dynamic
