/*
 * Wraps the next handler in the platform's buffering handler and gives it the middleware's name
 * for tracing and logs. New translates the configuration into the platform's options and builds
 * that inner handler once; afterwards each request is simply passed to it. Limits and retries are
 * carried out there, not here.
 */
#include "engine/pkg/middlewares/buffering/buffering.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/roundtrip/buffer.h"

namespace engine::middlewares::buffering {

namespace http = platform::http;

namespace {

constexpr const char* kTypeName = "Buffer";

class buffer final : public http::Handler, public tracing::Tracable {
 public:
  buffer(std::string name, http::HandlerPtr handler) : name_(std::move(name)), buffer_(std::move(handler)) {}

  // Waiting for the inner handler keeps w and r, which are held by reference, in use only while
  // the caller's own call is still running.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    co_await buffer_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const std::string name_;
  const http::HandlerPtr buffer_;  // the toolkit's buffering handler around the next one
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             Buffering config, std::string name) {
  auto logger = log::FromContext(middlewares::GetLoggerCtx(ctx, name, kTypeName));
  logger.Debug("Creating middleware");
  logger.Debugf(
      "Setting up buffering: request limits: {} (mem), {} (max), response limits: {} (mem), {} "
      "(max) with retry: '{}'",
      config.MemRequestBodyBytes, config.MaxRequestBodyBytes, config.MemResponseBodyBytes, config.MaxResponseBodyBytes,
      config.RetryExpression);

  // The error callback holds its own copy of the name, since it runs long after New has returned
  // and the original has been moved into the handler.
  platform::roundtrip::BufferOptions o{
      .mem_request_body_bytes = config.MemRequestBodyBytes,
      .max_request_body_bytes = config.MaxRequestBodyBytes,
      .mem_response_body_bytes = config.MemResponseBodyBytes,
      .max_response_body_bytes = config.MaxResponseBodyBytes,
      .retry = config.RetryExpression,
      .error_log =
          [name](const http::Request& r, std::string_view text) {
            // The logger is taken from the context of the request at hand, so an error is logged
            // with that request's fields rather than those present at creation.
            log::FromContext(middlewares::GetLoggerCtx(r.Ctx(), name, kTypeName)).Error(std::string(text));
          },
  };
  // Takes over the next handler and the options. A setting it refuses makes the creation of the
  // middleware fail, before any request is served.
  auto handler = platform::roundtrip::NewBuffer(std::move(next), std::move(o));
  if (!handler) return platform::core::Failure(handler.error());
  return std::make_shared<buffer>(std::move(name), std::move(*handler));
}

}  // namespace engine::middlewares::buffering
