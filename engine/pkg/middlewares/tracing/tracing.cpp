/*
 * Opens and closes spans around the handlers of a request. The entry-point handler starts the
 * server span and puts the Tracing into the request context; the forwarder and Wrapper look for it
 * there and pass the request straight on when it is absent. A handler that starts a span passes on
 * the request that came with it, not the one it was given. Wrap decides while the chain is built,
 * not per request, whether a middleware gets a Wrapper.
 */
#include "engine/pkg/middlewares/tracing/tracing.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames defined in a class body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace engine::middlewares::tracing {

namespace core = platform::core;
namespace http = platform::http;
namespace tr = engine::tracing;

namespace {

constexpr std::string_view kEntryPointTypeName = "TracingEntryPoint";
constexpr std::string_view kForwarderTypeName = "TracingForwarder";

class entryPointMiddleware final : public http::Handler {
 public:
  entryPointMiddleware(std::shared_ptr<tr::Tracing> t, std::string ep, http::HandlerPtr next)
      : tracing_(std::move(t)), entryPoint_(std::move(ep)), next_(std::move(next)) {}

  http::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    tr::StartSpanOptions opts;
    tr::HeaderCarrier carrier(std::as_const(r.header));
    // An incoming trace context becomes the parent, marked remote. Failing to extract one is not
    // an error: opts then keeps its defaults.
    if (auto extracted = tracing_->Extract(carrier)) {
      opts.child_of = *extracted;
      opts.remote_parent = true;
    } else if (log::FromContext(r.Ctx()).Enabled(log::Level::kDebug)) {
      // Most requests carry no trace context: the logger is built only when the line is written.
      log::FromContext(middlewares::GetLoggerCtx(r.Ctx(), "tracing", kEntryPointTypeName))
          .Debugf("Failed to extract the context: {}", extracted.error().What());
    }
    std::vector<std::string> parts{entryPoint_, r.host};
    auto started = tracing_->StartSpanf(r, tr::SpanKindServer, "EntryPoint", parts, " ", std::move(opts));
    started.span->SetTag("component", tracing_->ServiceName);
    tr::LogRequest(started.span.get(), started.req);
    // Derived from the context of started.req, not of r, so that anything StartSpanf put there is
    // kept. Without WithTracing, forwarders and wrappers further in would find no Tracing here and
    // open no spans.
    http::Request req = started.req.WithContext(tr::WithTracing(started.req.Ctx(), tracing_));
    // 200 stands for a handler that does not call WriteHeader: the recorder's Write leaves the
    // status alone, so a body-only answer is logged as 200.
    statusCodeRecoder recorder(w, 200);
    co_await next_->ServeHTTP(recorder, req);
    tr::LogResponseCode(started.span.get(), recorder.Status());
    started.finish();
  }

 private:
  std::shared_ptr<tr::Tracing> tracing_;
  std::string entryPoint_;
  http::HandlerPtr next_;
};

class forwarderMiddleware final : public http::Handler {
 public:
  forwarderMiddleware(std::string router, std::string service, http::HandlerPtr next)
      : router_(std::move(router)), service_(std::move(service)), next_(std::move(next)) {}

  // Without a tracer in the context the request goes on directly, without a coroutine frame
  // of this handler.
  http::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const auto* t = tr::FindTracing(r.Ctx());
    if (t == nullptr) return next_->ServeHTTP(w, r);
    return Traced(w, r, *t);
  }
  // Makes the same test as ServeHTTP, so an untraced request bypasses the span on either way in.
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& r, http::DispatchScope& /*scope*/) override {
    return tr::FindTracing(r.Ctx()) == nullptr ? next_.get() : this;
  }

 private:
  // t is taken by value so that the coroutine frame shares ownership of the Tracing while next_
  // runs.
  http::asio::awaitable<void> Traced(http::ResponseWriter& w, http::Request& r, std::shared_ptr<tr::Tracing> t) {
    std::vector<std::string> parts{service_, router_};
    auto started = t->StartSpanf(r, tr::SpanKindClient, "forward", parts, "/");
    auto& span = *started.span;
    span.SetTag("service.name", service_);
    span.SetTag("router.name", router_);
    span.SetTag("http.method", started.req.method);
    span.SetTag("http.url", started.req.url.String());
    span.SetTag("http.host", started.req.host);
    // Works on started.req, which next_ receives, so it must run after the span starts and before
    // the call below.
    tr::InjectRequestHeaders(started.req);
    statusCodeRecoder recorder(w, 200);
    co_await next_->ServeHTTP(recorder, started.req);
    tr::LogResponseCode(started.span.get(), recorder.Status());
    started.finish();
  }

  std::string router_, service_;
  http::HandlerPtr next_;
};

class Wrapper final : public http::Handler {
 public:
  Wrapper(http::HandlerPtr next, std::string name, std::string kind)
      : next_(std::move(next)), name_(std::move(name)), spanKind_(std::move(kind)) {}

  http::asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (tr::FindTracing(r.Ctx()) == nullptr) return next_->ServeHTTP(w, r);
    return Traced(w, r);
  }

 private:
  http::asio::awaitable<void> Traced(http::ResponseWriter& w, http::Request& r) {
    auto started = tr::StartSpan(r, name_, spanKind_);
    // w goes through without a status recorder, so this span logs no response code, unlike the
    // other two.
    co_await next_->ServeHTTP(w, started.req);
    started.finish();
  }

 private:
  http::HandlerPtr next_;
  std::string name_, spanKind_;
};

}  // namespace

http::HandlerPtr NewEntryPoint(const core::Context& ctx, std::shared_ptr<tr::Tracing> tracer,
                               std::string entryPointName, http::HandlerPtr next) {
  middlewares::LogCreation(ctx, "tracing", kEntryPointTypeName);
  return std::make_shared<entryPointMiddleware>(std::move(tracer), std::move(entryPointName), std::move(next));
}

Constructor WrapEntryPointHandler(const core::Context& ctx, std::shared_ptr<tr::Tracing> tracer,
                                  std::string entryPointName) {
  // Captures copies because the constructor may run after this function has returned, and more
  // than once; that is also why tracer and entryPointName are not moved on.
  return [ctx, tracer, entryPointName](http::HandlerPtr next) -> core::Result<http::HandlerPtr> {
    return NewEntryPoint(ctx, tracer, entryPointName, std::move(next));
  };
}

http::HandlerPtr NewForwarder(const core::Context& ctx, std::string router, std::string service,
                              http::HandlerPtr next) {
  middlewares::RequestLogger(ctx, "tracing", kForwarderTypeName)
      .Debugf("Added outgoing tracing middleware {}", service);
  return std::make_shared<forwarderMiddleware>(std::move(router), std::move(service), std::move(next));
}

http::HandlerPtr NewWrapper(http::HandlerPtr next, std::string name, std::string spanKind) {
  return std::make_shared<Wrapper>(std::move(next), std::move(name), std::move(spanKind));
}

Constructor Wrap(const core::Context& ctx, Constructor constructor) {
  return [ctx, constructor](http::HandlerPtr next) -> core::Result<http::HandlerPtr> {
    // An empty constructor gives a successful result holding a null handler, and next is dropped.
    if (!constructor) return http::HandlerPtr{};
    auto handler = constructor(std::move(next));
    if (!handler) return handler;
    // A null handler also casts to null, so it is returned as it is, like one that is not
    // Tracable.
    auto* tracable = dynamic_cast<Tracable*>(handler->get());
    if (tracable == nullptr) return handler;
    // Name and kind are copied out before the handler is moved. A strip-prefix handler named
    // "strip@file" yields {"strip@file", "none"}, which the Wrapper then uses for its span.
    auto [name, kind] = tracable->GetTracingInformation();
    log::FromContext(ctx).WithField("middlewareName", name).Debug("Adding tracing to middleware");
    return NewWrapper(std::move(*handler), std::move(name), std::move(kind));
  };
}

}  // namespace engine::middlewares::tracing
