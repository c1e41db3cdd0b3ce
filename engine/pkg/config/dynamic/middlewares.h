// The middleware record of the dynamic configuration: one optional record per middleware kind
// (the kinds' records are in middleware_kinds.h, the plugin records in plugins.h).
//
//   dynamic::Middleware m;
//   m.StripPrefix = dynamic::StripPrefix{.Prefixes = {"/api"}, .ForceSlash = true};
//   auto strategy = m.IPWhiteList->IPStrategy->Get();   // client-address strategy
#pragma once

#include <optional>

#include "engine/pkg/config/dynamic/middleware_kinds.h"
#include "engine/pkg/config/dynamic/plugins.h"
#include "engine/pkg/config/parser/field.h"

namespace engine::config::dynamic {

// Exactly one field is meant to be present; the middleware builder refuses any other shape.
struct Middleware {
  std::optional<dynamic::AddPrefix> AddPrefix{};
  std::optional<dynamic::StripPrefix> StripPrefix{};
  std::optional<dynamic::StripPrefixRegex> StripPrefixRegex{};
  std::optional<dynamic::ReplacePath> ReplacePath{};
  std::optional<dynamic::ReplacePathRegex> ReplacePathRegex{};
  std::optional<dynamic::Chain> Chain{};
  std::optional<dynamic::IPWhiteList> IPWhiteList{};
  std::optional<dynamic::Headers> Headers{};
  std::optional<ErrorPage> Errors{};
  std::optional<dynamic::RateLimit> RateLimit{};
  std::optional<dynamic::RedirectRegex> RedirectRegex{};
  std::optional<dynamic::RedirectScheme> RedirectScheme{};
  std::optional<dynamic::BasicAuth> BasicAuth{};
  std::optional<dynamic::DigestAuth> DigestAuth{};
  std::optional<dynamic::ForwardAuth> ForwardAuth{};
  std::optional<dynamic::InFlightReq> InFlightReq{};
  std::optional<dynamic::Buffering> Buffering{};
  std::optional<dynamic::CircuitBreaker> CircuitBreaker{};
  std::optional<dynamic::Compress> Compress{};
  std::optional<dynamic::PassTLSClientCert> PassTLSClientCert{};
  std::optional<dynamic::Retry> Retry{};
  std::optional<dynamic::ContentType> ContentType{};
  std::optional<dynamic::Plugin> Plugin{};
  bool operator==(const Middleware&) const = default;
};

const parser::TypeInfo& DescribeType(const Middleware*);

}  // namespace engine::config::dynamic
