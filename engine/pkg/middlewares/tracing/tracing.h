// The tracing middlewares: the entry-point span (the request's server-side root span, which
// also puts the Tracing into the request context), the forward span around handing a request
// to a router's service, and the wrapper that opens a span around every traced middleware.
//
//   chain.Append(tracing::WrapEntryPointHandler(ctx, tr, "web"));
//   auto forward = tracing::NewForwarder(ctx, "router@file", "svc@file", serviceHandler);
//   auto ctor = tracing::Wrap(ctx, middlewareConstructor);
//
// All three are shared by every request through them and keep no per-request state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/pkg/tracing/tracing.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/http/handler.h"

namespace engine::middlewares::tracing {

using Constructor = std::function<platform::core::Result<platform::http::HandlerPtr>(platform::http::HandlerPtr)>;

// Implemented by the handler of a traced middleware: its span name and span kind ("none" sets
// no kind).
class Tracable {
 public:
  virtual ~Tracable() = default;
  virtual std::pair<std::string, std::string> GetTracingInformation() const = 0;
};

platform::http::HandlerPtr NewEntryPoint(const platform::core::Context& ctx,
                                         std::shared_ptr<engine::tracing::Tracing> tracer, std::string entryPointName,
                                         platform::http::HandlerPtr next);
Constructor WrapEntryPointHandler(const platform::core::Context& ctx, std::shared_ptr<engine::tracing::Tracing> tracer,
                                  std::string entryPointName);

platform::http::HandlerPtr NewForwarder(const platform::core::Context& ctx, std::string router, std::string service,
                                        platform::http::HandlerPtr next);

platform::http::HandlerPtr NewWrapper(platform::http::HandlerPtr next, std::string name, std::string spanKind);
// A constructor that builds with `constructor` and wraps a Tracable handler in a Wrapper.
Constructor Wrap(const platform::core::Context& ctx, Constructor constructor);

// The status recorder of the span middlewares: records the status written (`status` until one
// is) and passes everything through.
class statusCodeRecoder final : public platform::http::ResponseWriter {
 public:
  statusCodeRecoder(platform::http::ResponseWriter& rw, int status) : rw_(rw), status_(status) {}
  platform::http::Header& Header() override { return rw_.Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    rw_.WriteHeader(code);
  }
  platform::http::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override {
    return rw_.Write(data);
  }
  platform::http::asio::awaitable<platform::http::ErrorCode> Flush() override { return rw_.Flush(); }
  platform::core::Result<platform::http::ConnPtr> Hijack() override { return rw_.Hijack(); }
  int Status() const { return status_; }

 private:
  platform::http::ResponseWriter& rw_;
  int status_;
};

}  // namespace engine::middlewares::tracing
