// The dynamic records' std::optional and maps as explicit instantiations
// (platform/core/record_instances.h): config.h declares them extern in the test units, and
// engine/pkg/config/instances defines them once for the test executables.
#pragma once

#include "platform/core/record_instances.h"

// Passes ext unchanged to each entry, so declaring and defining uses share one list and cannot
// drift apart. Names start with :: and resolve the same way whatever namespace surrounds the
// expansion. List a type once, since a program may define an explicit instantiation only once.
// Records held in lists, such as Server, need no optional entry. Map entries name the mapped type
// exactly: routers and services are wrapped in std::optional, while tls::Options, tls::Store and
// std::string are bare. Each line except the last must end in the backslash, or the macro stops
// there.
#define OMBRIX_DYNAMIC_RECORD_INSTANCES(ext)                                            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::AddPrefix)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::BasicAuth)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Buffering)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Chain)                      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::CircuitBreaker)             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ClientTLS)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Compress)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Configuration)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ContentType)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Cookie)                     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::DigestAuth)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::DistributedInFlightReq)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::DistributedRateLimit)       \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ErrorPage)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ForceCase)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ForwardAuth)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::HMACAuth)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::HTTPConfiguration)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Headers)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::HealthCheck)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::IPStrategy)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::IPWhiteList)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::InFlightReq)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::JWTAuth)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::LDAPAuth)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Middleware)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Mirroring)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Model)                      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::OAuthIntrospection)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::OIDCAuth)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::OIDCAuthSession)            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::OIDCAuthStateCookie)        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::PassTLSClientCert)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Plugin)                     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::RateLimit)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::RedirectRegex)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::RedirectScheme)             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ReplacePath)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ReplacePathRegex)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ResponseForwarding)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Retry)                      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Router)                     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::RouterTCPTLSConfig)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::RouterTLSConfig)            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::ServersLoadBalancer)        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Service)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::SourceCriterion)            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::Sticky)                     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::StripPrefix)                \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::StripPrefixRegex)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TCPConfiguration)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TCPRouter)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TCPServersLoadBalancer)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TCPService)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TCPWeightedRoundRobin)      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TLSCLientCertificateDNInfo) \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TLSClientCertificateInfo)   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::TLSConfiguration)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::UDPConfiguration)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::UDPRouter)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::UDPServersLoadBalancer)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::UDPService)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::UDPWeightedRoundRobin)      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::dynamic::WeightedRoundRobin)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tls::CertAndStores)                          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tls::Certificate)                            \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::Configuration>)    \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::Middleware>)       \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::Model>)            \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::Router>)           \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::Service>)          \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::TCPRouter>)        \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::TCPService>)       \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::UDPRouter>)        \
  OMBRIX_MAP_INSTANCES(ext, std::optional<::engine::config::dynamic::UDPService>)       \
  OMBRIX_MAP_INSTANCES(ext, ::engine::tls::Options)                                     \
  OMBRIX_MAP_INSTANCES(ext, ::engine::tls::Store)                                       \
  OMBRIX_MAP_INSTANCES(ext, std::string)
