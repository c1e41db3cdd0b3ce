/*
 * Resolves service names to HTTP handlers: names ending in "@internal" get a built-in handler, and
 * the rest go to the service manager. ManagerFactory reads the static configuration once and keeps
 * the handlers it enables; each Build then combines them with a new service manager for one
 * runtime configuration. Built-in handlers are wrapped so that a response modifier can change the
 * headers before they are sent, which happens on the first WriteHeader or Write.
 */
#include "engine/pkg/server/service/internal.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/metrics/prometheus.h"
#include "engine/pkg/ping/handler.h"
#include "engine/pkg/server/service/roundtripper.h"
#include "platform/http/status.h"

namespace engine::server::service {

namespace http = platform::http;
using platform::core::Failf;

namespace {

constexpr std::string_view kInternalSuffix = "@internal";
// "I'm a teapot": what "noop@internal" answers.
constexpr int kStatusTeapot = 418;

// "noop@internal": 418 and nothing else.
http::HandlerPtr noopHandler() {
  return http::HandlerFunc([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.WriteHeader(kStatusTeapot);
    co_return;
  });
}

// Serves the internal handler through a responseModifier made for each request.
class internalHandler final : public http::Handler {
 public:
  internalHandler(http::HandlerPtr handler, ResponseModifier modifier)
      : handler_(std::move(handler)), modifier_(std::move(modifier)) {}
  // The wrapper lives in this coroutine's frame, so its sent and error state belongs to one
  // request and lasts until the inner handler has finished.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    responseModifier rw(r, w, modifier_);
    co_await handler_->ServeHTTP(rw, r);
  }

 private:
  http::HandlerPtr handler_;
  ResponseModifier modifier_;
};

}  // namespace

void responseModifier::WriteHeader(int code) {
  // The first status wins. After WriteHeader(404), a later WriteHeader(200) does nothing, and the
  // modifier doesn't run a second time.
  if (headersSent_) return;
  headersSent_ = true;
  code_ = code;
  if (!modifier_ || modified_) {
    w_.WriteHeader(code);
    return;
  }
  // The modifier sees the real header map, so that what it changes is what is sent.
  http::Response res;
  res.status_code = code;
  // The header map is moved out for the modifier and must be moved back before any w_.WriteHeader,
  // or the response would go out without its headers. It is put back before the status is checked,
  // so the 500 also carries whatever the modifier had changed by then. Only the headers are taken
  // back from res: the status sent on success is the caller's code.
  res.header = std::move(w_.Header());
  auto status = modifier_(res, r_);
  w_.Header() = std::move(res.header);
  if (!status) {
    modifierErr_ = status.error();
    log::FromContext(r_.Ctx()).Errorf("Error when applying response modifier: {}", status.error().What());
    w_.WriteHeader(http::kStatusInternalServerError);
    return;
  }
  modified_ = true;
  w_.WriteHeader(code);
}

asio::awaitable<http::IoResult> responseModifier::Write(std::string_view data) {
  // Sends the headers if the handler wrote a body without setting a status; after an earlier
  // WriteHeader this is a no-op.
  WriteHeader(code_);
  // Once the modifier has failed, a 500 has gone out, so the handler's body is held back and the
  // handler sees an aborted write of 0 bytes.
  if (modifierErr_) co_return http::IoResult{asio::error::operation_aborted, 0};
  co_return co_await w_.Write(data);
}

InternalHandlers::InternalHandlers(std::unique_ptr<serviceManager> manager, http::HandlerPtr api,
                                   http::HandlerPtr dashboard, http::HandlerPtr rest, http::HandlerPtr prometheus,
                                   http::HandlerPtr ping)
    : api_(std::move(api)),
      dashboard_(std::move(dashboard)),
      rest_(std::move(rest)),
      prometheus_(std::move(prometheus)),
      ping_(std::move(ping)),
      serviceManager_(std::move(manager)) {}

platform::core::Result<http::HandlerPtr> InternalHandlers::get(const std::string& serviceName) const {
  struct Entry {
    std::string_view name;
    // Points at the member instead of copying it, so the table is built on each call for this
    // object.
    const http::HandlerPtr* handler;
    std::string_view disabled;
  };
  const Entry entries[] = {
      {"api@internal", &api_, "api is not enabled"},
      {"dashboard@internal", &dashboard_, "dashboard is not enabled"},
      {"rest@internal", &rest_, "rest is not enabled"},
      {"prometheus@internal", &prometheus_, "prometheus is not enabled"},
      {"ping@internal", &ping_, "ping is not enabled"},
  };
  for (const auto& e : entries) {
    if (serviceName != e.name) continue;
    // A null handler means the feature is off, which gets its own error: "ping@internal" without a
    // ping handler gives "ping is not enabled", while "foo@internal" matches no entry and ends as
    // an unknown internal service.
    if (!*e.handler) return Failf("{}", e.disabled);
    return *e.handler;
  }
  // Depends on no configuration, so it stands outside the table and can't be disabled.
  if (serviceName == "noop@internal") return noopHandler();
  return Failf("unknown internal service {}", serviceName);
}

platform::core::Result<http::HandlerPtr> InternalHandlers::BuildHTTP(const platform::core::Context& ctx,
                                                                     const std::string& serviceName,
                                                                     ResponseModifier responseModifier) {
  // The suffix alone decides: "web@file" goes to the service manager, while an unknown name with
  // the suffix fails in get and is not tried there.
  if (!serviceName.ends_with(kInternalSuffix)) {
    return serviceManager_->BuildHTTP(ctx, serviceName, std::move(responseModifier));
  }
  auto handler = get(serviceName);
  if (!handler) return handler;
  return std::make_shared<internalHandler>(std::move(*handler), std::move(responseModifier));
}

void InternalHandlers::LaunchHealthCheck() { serviceManager_->LaunchHealthCheck(); }

ManagerFactory::ManagerFactory(const config::static_::Configuration& staticConfiguration, safe::Pool& routinesPool,
                               std::shared_ptr<metrics::Registry> metricsRegistry, const InternalServiceHooks& hooks)
    : metricsRegistry_(std::move(metricsRegistry)),
      defaultRoundTripper_(setupDefaultRoundTripper(staticConfiguration.ServersTransport)),
      routinesPool_(routinesPool) {
  if (const auto& api = staticConfiguration.API) {
    // Only the builder is kept, because the API handler depends on the runtime configuration and
    // is made in Build. The dashboard handler is made once, here. A hook that isn't set leaves its
    // handler null, which get reports as not enabled.
    if (hooks.NewAPIBuilder) api_ = hooks.NewAPIBuilder(staticConfiguration);
    if (api->Dashboard && hooks.NewDashboardHandler)
      dashboardHandler_ = hooks.NewDashboardHandler(api->DashboardAssets);
  }
  if (staticConfiguration.Providers && staticConfiguration.Providers->Rest && hooks.CreateRESTRouter) {
    restHandler_ = hooks.CreateRESTRouter();
  }
  if (staticConfiguration.Metrics && staticConfiguration.Metrics->Prometheus) {
    metricsHandler_ = metrics::PrometheusHandler();
  }
  if (staticConfiguration.Ping) pingHandler_ = ping::NewHandler();
}

ManagerFactory NewManagerFactory(const config::static_::Configuration& staticConfiguration, safe::Pool& routinesPool,
                                 std::shared_ptr<metrics::Registry> metricsRegistry,
                                 const InternalServiceHooks& hooks) {
  return ManagerFactory(staticConfiguration, routinesPool, std::move(metricsRegistry), hooks);
}

std::unique_ptr<InternalHandlers> ManagerFactory::Build(
    std::shared_ptr<config::runtime::Configuration> configuration) const {
  auto manager = NewManager(configuration->Services, routinesPool_, metricsRegistry_, defaultRoundTripper_);
  // Made anew for each configuration, unlike the dashboard, REST, metrics and ping handlers, which
  // successive builds share. Without a builder it stays null.
  http::HandlerPtr api = api_ ? api_(configuration) : nullptr;
  return std::make_unique<InternalHandlers>(std::move(manager), std::move(api), dashboardHandler_, restHandler_,
                                            metricsHandler_, pingHandler_);
}

}  // namespace engine::server::service
