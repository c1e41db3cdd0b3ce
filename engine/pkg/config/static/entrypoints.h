// Entry points of the static configuration: where a proxy listens, with its life-cycle and
// responding timeouts, PROXY protocol, forwarded-header trust and HTTP defaults.
//
//   EntryPoint ep;
//   ep.SetDefaults();                 // grace 10s, idle 180s
//   ep.Address = ":8125/udp";
//   ep.GetAddress();                  // ":8125"
//   ep.GetProtocol();                 // "udp"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/domains.h"
#include "engine/pkg/types/duration.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/result.h"

namespace engine::config::static_ {

// Both durations are zero after construction; the 10s grace time exists only once SetDefaults has
// run.
struct LifeCycle {
  types::Duration RequestAcceptGraceTimeout{};
  types::Duration GraceTimeOut{};
  void SetDefaults();
  bool operator==(const LifeCycle&) const = default;
};

// Constructed with all three at zero, which means no timeout; SetDefaults changes the idle timeout
// alone.
struct RespondingTimeouts {
  types::Duration ReadTimeout{};
  types::Duration WriteTimeout{};
  types::Duration IdleTimeout{};
  void SetDefaults();
  bool operator==(const RespondingTimeouts&) const = default;
};

struct EntryPointsTransport {
  // The type is written with static_:: because the member has the same name and hides it inside
  // the struct. The same holds for the other members named after their type.
  std::optional<static_::LifeCycle> LifeCycle{};
  std::optional<static_::RespondingTimeouts> RespondingTimeouts{};
  void SetDefaults();
  // Compares presence as well as content: an unset section differs from one that is present with
  // default values.
  bool operator==(const EntryPointsTransport&) const = default;
};

// The initial values trust nobody: Insecure is false and the list is empty.
struct ProxyProtocol {
  bool Insecure = false;
  types::List<std::string> TrustedIPs{};
  bool operator==(const ProxyProtocol&) const = default;
};

struct ForwardedHeaders {
  bool Insecure = false;
  types::List<std::string> TrustedIPs{};
  bool operator==(const ForwardedHeaders&) const = default;
};

struct RedirectEntryPoint {
  std::string To{};
  std::string Scheme{};
  bool Permanent = false;
  std::int64_t Priority = 0;
  void SetDefaults();
  bool operator==(const RedirectEntryPoint&) const = default;
};

struct Redirections {
  // Unset means no redirection was configured, which is different from a present one whose To is
  // still empty.
  std::optional<RedirectEntryPoint> EntryPoint{};
  bool operator==(const Redirections&) const = default;
};

struct TLSConfig {
  std::string Options{};
  std::string CertResolver{};
  types::List<types::Domain> Domains{};
  bool operator==(const TLSConfig&) const = default;
};

// Has no SetDefaults of its own; EntryPoint::SetDefaults assigns a newly constructed value
// instead.
struct HTTPConfig {
  std::optional<static_::Redirections> Redirections{};
  types::List<std::string> Middlewares{};
  std::optional<TLSConfig> TLS{};
  bool operator==(const HTTPConfig&) const = default;
};

// HTTP is always present, while the other three sections can be missing, so test those before
// reading them. A newly constructed entry point has none of the three.
struct EntryPoint {
  std::string Address{};
  std::optional<EntryPointsTransport> Transport{};
  std::optional<static_::ProxyProtocol> ProxyProtocol{};
  std::optional<static_::ForwardedHeaders> ForwardedHeaders{};
  HTTPConfig HTTP{};

  // The address before the first "/".
  std::string GetAddress() const;
  // "tcp" without protocol part, else "tcp" or "udp" (any letter case); other texts fail with
  // "invalid protocol: %s".
  platform::core::Result<std::string> GetProtocol() const;
  // Call it before filling in the sections, since it replaces all of them but ProxyProtocol.
  void SetDefaults();
  bool operator==(const EntryPoint&) const = default;
};

using EntryPoints = types::Map<EntryPoint>;

// The overloads differ only in their pointer type, which is what selects the record, so a bare
// nullptr would be ambiguous. A new record needs an overload here and a describe block in the
// source file.
const parser::TypeInfo& DescribeType(const LifeCycle*);
const parser::TypeInfo& DescribeType(const RespondingTimeouts*);
const parser::TypeInfo& DescribeType(const EntryPointsTransport*);
const parser::TypeInfo& DescribeType(const ProxyProtocol*);
const parser::TypeInfo& DescribeType(const ForwardedHeaders*);
const parser::TypeInfo& DescribeType(const RedirectEntryPoint*);
const parser::TypeInfo& DescribeType(const Redirections*);
const parser::TypeInfo& DescribeType(const TLSConfig*);
const parser::TypeInfo& DescribeType(const HTTPConfig*);
const parser::TypeInfo& DescribeType(const EntryPoint*);

}  // namespace engine::config::static_
