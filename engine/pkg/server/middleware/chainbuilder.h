// Entry-point chain builder: the handlers every HTTP request of an entry point passes before
// routing (access log, entry-point tracing span, entry-point metrics, request decorator,
// outermost first). Made once per applied static configuration; owns the tracer it sets up.
//
//   middleware::ChainBuilder builder(static_config, registry, access_log);
//   auto handler = builder.Build(ctx, "web").Then(router_handler);
//   builder.Close();
#pragma once

#include <memory>
#include <string>

#include "engine/pkg/config/static/static_config.h"
#include "engine/pkg/metrics/metrics.h"
#include "engine/pkg/middlewares/accesslog/access_log.h"
#include "engine/pkg/middlewares/requestdecorator/request_decorator.h"
#include "engine/pkg/tracing/tracing.h"
#include "lib/alice/alice.h"
#include "platform/core/context.h"

namespace engine::server::middleware {

class ChainBuilder {
 public:
  // `registry` and `access_log` may be null. Tracing problems leave the builder without a
  // tracer, after logging them.
  ChainBuilder(const config::static_::Configuration& static_config, std::shared_ptr<metrics::Registry> registry,
               std::shared_ptr<middlewares::accesslog::Handler> access_log);

  // A fresh chain for the entry point; none of its constructors fails. Safe from any task.
  lib::alice::Chain Build(const platform::core::Context& ctx, const std::string& entry_point_name) const;

  // Closes the access log (a failure is logged) and then the tracer. Called while no Build runs.
  void Close();

  const std::shared_ptr<tracing::Tracing>& Tracer() const { return tracer_; }

 private:
  std::shared_ptr<metrics::Registry> metricsRegistry_;
  std::shared_ptr<middlewares::accesslog::Handler> accessLoggerMiddleware_;
  std::shared_ptr<tracing::Tracing> tracer_;
  middlewares::requestdecorator::RequestDecorator requestDecorator_;
};

// The tracer of the static tracing section, or null when there is none or its setup failed.
std::shared_ptr<tracing::Tracing> setupTracing(const std::optional<config::static_::Tracing>& section);

}  // namespace engine::server::middleware
