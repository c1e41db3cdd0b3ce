// The static records' std::optional and maps as explicit instantiations
// (platform/core/record_instances.h): static_config.h declares them extern in the test units, and
// engine/pkg/config/instances defines them once for the test executables.
#pragma once

#include "platform/core/record_instances.h"

// One list serves both uses: ext is handed unchanged to every entry, so the declarations and the
// definitions cannot drift apart. Nothing here includes the records, so the unit expanding the
// macro must include their headers first. Names start at the global namespace and so resolve alike
// wherever it is expanded. List a type once per kind, because an explicit instantiation may be
// defined only once in a program. The two map entries come last; an entry added after them needs a
// backslash on the line before it, or the macro ends early.
#define OMBRIX_STATIC_RECORD_INSTANCES(ext)                                            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ACMEConfiguration)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ACMEDNSChallenge)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ACMEHTTPChallenge)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ACMETLSChallenge)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::API)                       \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ConsulCatalogEndpoint)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ConsulCatalogHTTPAuth)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ConsulCatalogProvider)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ConsulProvider)            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::DockerProvider)            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::EntryPointsTransport)      \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::EtcdProvider)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::FileProvider)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ForwardedHeaders)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ForwardingTimeouts)        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::Global)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::KubernetesCRDProvider)     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::KubernetesIngressEndpoint) \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::KubernetesIngressProvider) \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::LifeCycle)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::MarathonBasic)             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::MarathonProvider)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::Providers)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ProxyProtocol)             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::RancherProvider)           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::RedirectEntryPoint)        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::Redirections)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::RedisProvider)             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::RespondingTimeouts)        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::RestProvider)              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ServersTransport)          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::TLSConfig)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::Tracing)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::config::static_::ZooKeeperProvider)         \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::AccessLog)                           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::AccessLogFields)                     \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::AccessLogFilters)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::ClientTLS)                           \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::Datadog)                             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::DrovaneLog)                          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::FieldHeaders)                        \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::HostResolverConfig)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::InfluxDB)                            \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::Metrics)                             \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::Prometheus)                          \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::types::Statsd)                              \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::zipkin::Config)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::jaeger::Config)                    \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::jaeger::Collector)                 \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::instana::Config)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::haystack::Config)                  \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::elastic::Config)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::tracing::datadog::Config)                   \
  OMBRIX_OPTIONAL_INSTANCES(ext, ::engine::ping::Handler)                              \
  OMBRIX_MAP_INSTANCES(ext, ::engine::config::static_::EntryPoint)                     \
  OMBRIX_MAP_INSTANCES(ext, ::engine::config::static_::CertificateResolver)
