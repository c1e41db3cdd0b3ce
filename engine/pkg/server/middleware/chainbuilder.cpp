/*
 * Turns the static configuration into the handlers that stand in front of routing and holds what
 * they share: a tracer, an access log, a metrics registry and a request decorator. The constructor
 * settles the tracer and the decorator once, so each Build just wraps the same shared objects for
 * another entry point. A null part is left out of the chain, while the decorator is present in
 * every one. Close comes last, because handlers from earlier chains hold the same log and tracer.
 */
#include "engine/pkg/server/middleware/chainbuilder.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/metrics/metrics.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/datadog/datadog.h"
#include "engine/pkg/tracing/elastic/elastic.h"
#include "engine/pkg/tracing/haystack/haystack.h"
#include "engine/pkg/tracing/instana/instana.h"
#include "engine/pkg/tracing/jaeger/jaeger.h"
#include "engine/pkg/tracing/zipkin/zipkin.h"

namespace engine::server::middleware {

namespace static_ = config::static_;

std::shared_ptr<tracing::Tracing> setupTracing(const std::optional<static_::Tracing>& section) {
  if (!section) return nullptr;
  // The backends in their fixed order; the first configured one is used.
  const std::pair<const char*, const tracing::Backend*> candidates[] = {
      {"Jaeger", section->Jaeger ? &*section->Jaeger : nullptr},
      {"Zipkin", section->Zipkin ? &*section->Zipkin : nullptr},
      {"Datadog", section->Datadog ? &*section->Datadog : nullptr},
      {"Instana", section->Instana ? &*section->Instana : nullptr},
      {"Haystack", section->Haystack ? &*section->Haystack : nullptr},
      {"Elastic", section->Elastic ? &*section->Elastic : nullptr},
  };
  const tracing::Backend* backend = nullptr;
  for (const auto& [name, candidate] : candidates) {
    if (!candidate) continue;
    // The loop goes on after a match so that every further backend is named in the log. With
    // Zipkin and Elastic set, Zipkin is kept and one error names Elastic.
    if (backend) {
      log::Errorf("Multiple tracing backend are not supported: cannot create {} backend.", name);
      continue;
    }
    backend = candidate;
  }
  // Declared outside the branch because backend may point at it until NewTracing has read the
  // configuration below.
  tracing::jaeger::Config fallback;
  if (!backend) {
    log::Debug("Could not initialize tracing, using Jaeger by default");
    fallback.SetDefaults();
    backend = &fallback;
  }
  auto tracer = tracing::NewTracing(section->ServiceName, static_cast<int>(section->SpanNameLimit), *backend);
  if (!tracer) {
    log::Warnf("Unable to create tracer: {}", tracer.error().What());
    return nullptr;
  }
  return *tracer;
}

ChainBuilder::ChainBuilder(const static_::Configuration& static_config, std::shared_ptr<metrics::Registry> registry,
                           std::shared_ptr<middlewares::accesslog::Handler> access_log)
    : metricsRegistry_(std::move(registry)),
      accessLoggerMiddleware_(std::move(access_log)),
      tracer_(setupTracing(static_config.Tracing)) {
  // Stays empty without a host resolver section, which hands New the absence of settings rather
  // than a set of zero values.
  std::optional<middlewares::requestdecorator::ResolverSettings> settings;
  if (static_config.HostResolver) {
    settings = middlewares::requestdecorator::ResolverSettings{
        .CnameFlattening = static_config.HostResolver->CnameFlattening,
        .ResolvConfig = static_config.HostResolver->ResolvConfig,
        .ResolvDepth = static_cast<int>(static_config.HostResolver->ResolvDepth),
    };
  }
  requestDecorator_ = middlewares::requestdecorator::New(settings);
}

lib::alice::Chain ChainBuilder::Build(const platform::core::Context& ctx, const std::string& entry_point_name) const {
  std::vector<lib::alice::Constructor> constructors;
  if (accessLoggerMiddleware_) constructors.push_back(middlewares::accesslog::WrapHandler(accessLoggerMiddleware_));
  if (tracer_) constructors.push_back(middlewares::tracing::WrapEntryPointHandler(ctx, tracer_, entry_point_name));
  // A registry can exist with entry-point metrics turned off, so its presence alone adds nothing
  // to the chain.
  if (metricsRegistry_ && metricsRegistry_->IsEpEnabled()) {
    constructors.push_back(middlewares::metrics::WrapEntryPointHandler(ctx, metricsRegistry_, entry_point_name));
  }
  constructors.push_back(middlewares::requestdecorator::WrapHandler(requestDecorator_));
  return lib::alice::Chain(std::move(constructors));
}

void ChainBuilder::Close() {
  // A failed close is logged and does not return early, so the tracer is closed either way.
  if (accessLoggerMiddleware_) {
    if (auto st = accessLoggerMiddleware_->Close(); !st) {
      log::Errorf("Could not close the access log file: {}", st.error().What());
    }
  }
  if (tracer_) tracer_->Close();
}

}  // namespace engine::server::middleware
