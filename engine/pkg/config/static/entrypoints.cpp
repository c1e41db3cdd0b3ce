/*
 * Supplies the default values of the entry point records, splits an entry point's address into its
 * listening part and its protocol, and describes the records' fields for the configuration parser.
 * Defaults cascade: EntryPoint::SetDefaults creates the transport section, which in turn creates
 * and fills its life-cycle and timeout sections. GetAddress and GetProtocol both cut the same
 * Address text at its first "/", so together they cover all of it. The describe blocks tie each
 * member to the key and the description it has in the configuration.
 */
#include "engine/pkg/config/static/entrypoints.h"

#include <chrono>

#include "engine/pkg/config/parser/field_impl.h"
#include "platform/core/strings.h"

namespace engine::config::static_ {

using namespace std::chrono_literals;

// Sets the grace time only. RequestAcceptGraceTimeout keeps its value, which is zero in a new
// record.
void LifeCycle::SetDefaults() { GraceTimeOut = types::Duration(10s); }

// Read and write timeouts are not touched, so in a new record they stay zero, which their
// descriptions below define as no timeout.
void RespondingTimeouts::SetDefaults() { IdleTimeout = types::Duration(180s); }

// Engages both sections. Since emplace replaces whatever an optional held, values set earlier in
// either section are lost, so call this before applying configured values.
void EntryPointsTransport::SetDefaults() {
  LifeCycle.emplace().SetDefaults();
  RespondingTimeouts.emplace().SetDefaults();
}

// To is left alone because there is no default target. These values differ from the member
// initializers (empty scheme, false, 0), so a RedirectEntryPoint that is only constructed does not
// have them.
void RedirectEntryPoint::SetDefaults() {
  Scheme = "https";
  Permanent = true;
  Priority = 2147483647;
}

// Resets the transport, forwarded-header and HTTP sections, discarding what they held, but keeps
// Address and ProxyProtocol. A new entry point therefore still has no PROXY protocol section
// afterwards.
void EntryPoint::SetDefaults() {
  // Runs the whole chain: the transport section ends up with a 10s grace time and a 180s idle
  // timeout.
  Transport.emplace().SetDefaults();
  // Makes the section present with its member initializers: Insecure false and no trusted IPs.
  ForwardedHeaders.emplace();
  // A plain member cannot be emptied like an optional, so a new value is assigned. It has no
  // redirections, middlewares or TLS.
  HTTP = HTTPConfig{};
}

// Without a "/", find returns npos and substr then yields the whole text, so ":8125" comes back
// unchanged, while ":8125/udp" gives ":8125". The result is not checked: "/udp" gives an empty
// address, and an invalid protocol part is reported by GetProtocol alone.
std::string EntryPoint::GetAddress() const { return Address.substr(0, Address.find('/')); }

// Everything after the first "/" has to be the protocol. ":80/UDP" gives "udp", ":80/tcp/x" fails
// because the rest is "tcp/x", and ":80/" fails because the rest is empty.
platform::core::Result<std::string> EntryPoint::GetProtocol() const {
  const auto slash = Address.find('/');
  if (slash == std::string::npos) return std::string("tcp");
  // With a trailing "/", slash + 1 equals the length, which substr accepts and answers with an
  // empty string.
  const std::string rest = Address.substr(slash + 1);
  const std::string lower = platform::core::ToLower(rest);
  // Returns the lowercase form, so callers can compare with "tcp" and "udp" directly.
  if (lower == "tcp" || lower == "udp") return lower;
  // Quotes the text as it was written, not its lowercase form: ":80/SCTP" reports "SCTP".
  return platform::core::Failf("invalid protocol: {}", rest);
}

// In this block and those below, each entry joins a member pointer, the member's name as text and
// its configuration key. The compiler checks the pointer but not the two strings, so renaming a
// member means changing its name string by hand, and changing a key changes what users have to
// write. Only HTTPConfig's TLS and EntryPoint's ProxyProtocol also carry "allowEmpty", for both
// label and file. Both are optional sections that SetDefaults does not create.
OMBRIX_DESCRIBE(
    LifeCycle, "static.LifeCycle",
    .Field<&LifeCycle::RequestAcceptGraceTimeout>(
        "RequestAcceptGraceTimeout",
        {.key = "requestAcceptGraceTimeout",
         .description =
             "Duration to keep accepting requests before Drovane initiates the graceful shutdown procedure."})
        .Field<&LifeCycle::GraceTimeOut>(
            "GraceTimeOut",
            {.key = "graceTimeOut",
             .description = "Duration to give active requests a chance to finish before Drovane stops."}))

OMBRIX_DESCRIBE(RespondingTimeouts, "static.RespondingTimeouts",
                .Field<&RespondingTimeouts::ReadTimeout>(
                    "ReadTimeout", {.key = "readTimeout",
                                    .description = "ReadTimeout is the maximum duration for reading the entire "
                                                   "request, including the body. If zero, no timeout is set."})
                    .Field<&RespondingTimeouts::WriteTimeout>(
                        "WriteTimeout", {.key = "writeTimeout",
                                         .description = "WriteTimeout is the maximum duration before timing out writes "
                                                        "of the response. If zero, no timeout is set."})
                    .Field<&RespondingTimeouts::IdleTimeout>(
                        "IdleTimeout",
                        {.key = "idleTimeout",
                         .description = "IdleTimeout is the maximum amount duration an idle (keep-alive) connection "
                                        "will remain idle before closing itself. If zero, no timeout is set."}))

OMBRIX_DESCRIBE(EntryPointsTransport, "static.EntryPointsTransport",
                .Field<&EntryPointsTransport::LifeCycle>("LifeCycle",
                                                         {.key = "lifeCycle",
                                                          .description = "Timeouts influencing the server life cycle."})
                    .Field<&EntryPointsTransport::RespondingTimeouts>(
                        "RespondingTimeouts",
                        {.key = "respondingTimeouts",
                         .description = "Timeouts for incoming requests to the Drovane instance."}))

OMBRIX_DESCRIBE(ProxyProtocol, "static.ProxyProtocol",
                .Field<&ProxyProtocol::Insecure>("Insecure", {.key = "insecure", .description = "Trust all."})
                    .Field<&ProxyProtocol::TrustedIPs>("TrustedIPs", {.key = "trustedIPs",
                                                                      .description = "Trust only selected IPs."}))

OMBRIX_DESCRIBE(
    ForwardedHeaders, "static.ForwardedHeaders",
    .Field<&ForwardedHeaders::Insecure>("Insecure", {.key = "insecure", .description = "Trust all forwarded headers."})
        .Field<&ForwardedHeaders::TrustedIPs>("TrustedIPs",
                                              {.key = "trustedIPs",
                                               .description = "Trust only forwarded headers from selected IPs."}))

OMBRIX_DESCRIBE(
    RedirectEntryPoint, "static.RedirectEntryPoint",
    .Field<&RedirectEntryPoint::To>("To", {.key = "to", .description = "Targeted entry point of the redirection."})
        .Field<&RedirectEntryPoint::Scheme>("Scheme",
                                            {.key = "scheme", .description = "Scheme used for the redirection."})
        .Field<&RedirectEntryPoint::Permanent>("Permanent",
                                               {.key = "permanent", .description = "Applies a permanent redirection."})
        .Field<&RedirectEntryPoint::Priority>("Priority",
                                              {.key = "priority", .description = "Priority of the generated router."}))

OMBRIX_DESCRIBE(Redirections, "static.Redirections",
                .Field<&Redirections::EntryPoint>("EntryPoint",
                                                  {.key = "entryPoint",
                                                   .description = "Set of redirection for an entry point."}))

OMBRIX_DESCRIBE(
    TLSConfig, "static.TLSConfig",
    .Field<&TLSConfig::Options>("Options",
                                {.key = "options",
                                 .description = "Default TLS options for the routers linked to the entry point."})
        .Field<&TLSConfig::CertResolver>(
            "CertResolver", {.key = "certResolver",
                             .description = "Default certificate resolver for the routers linked to the entry point."})
        .Field<&TLSConfig::Domains>("Domains",
                                    {.key = "domains",
                                     .description = "Default TLS domains for the routers linked to the entry point."}))

OMBRIX_DESCRIBE(
    HTTPConfig, "static.HTTPConfig",
    .Field<&HTTPConfig::Redirections>("Redirections", {.key = "redirections", .description = "Set of redirection"})
        .Field<&HTTPConfig::Middlewares>(
            "Middlewares",
            {.key = "middlewares", .description = "Default middlewares for the routers linked to the entry point."})
        .Field<&HTTPConfig::TLS>("TLS",
                                 {.key = "tls",
                                  .description = "Default TLS configuration for the routers linked to the entry point.",
                                  .label = "allowEmpty",
                                  .file = "allowEmpty"}))

OMBRIX_DESCRIBE(EntryPoint, "static.EntryPoint",
                .Field<&EntryPoint::Address>("Address", {.key = "address", .description = "Entry point address."})
                    .Field<&EntryPoint::Transport>(
                        "Transport",
                        {.key = "transport", .description = "Configures communication between clients and Drovane."})
                    .Field<&EntryPoint::ProxyProtocol>("ProxyProtocol", {.key = "proxyProtocol",
                                                                         .description = "Proxy-Protocol configuration.",
                                                                         .label = "allowEmpty",
                                                                         .file = "allowEmpty"})
                    .Field<&EntryPoint::ForwardedHeaders>("ForwardedHeaders",
                                                          {.key = "forwardedHeaders",
                                                           .description = "Trust client forwarding headers."})
                    .Field<&EntryPoint::HTTP>("HTTP", {.key = "http", .description = "HTTP configuration."}))

}  // namespace engine::config::static_
