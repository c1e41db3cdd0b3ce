/*
 * Caps how many requests of one source are served at once. New picks how a source is recognised,
 * builds a connection limiter around the next handler and wraps that in a handler that adds
 * tracing information. A request passes the wrapper first, then the limiter, which either calls
 * the next handler or refuses. Both construction steps can fail, and their errors are returned
 * with a prefix that names the step.
 */
#include "engine/pkg/middlewares/inflightreq/inflightreq.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"
#include "platform/asio/asio.h"
#include "platform/roundtrip/connlimit.h"

namespace engine::middlewares::inflightreq {

namespace http = platform::http;
using platform::core::Error;

namespace {

constexpr const char* kTypeName = "InFlightReq";

class inFlightReq final : public http::Handler, public tracing::Tracable {
 public:
  inFlightReq(http::HandlerPtr handler, std::string name) : handler_(std::move(handler)), name_(std::move(name)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The wrapper does no counting; admission and refusal happen in the limiter behind handler_.
    co_await handler_->ServeHTTP(w, r);
  }

  std::pair<std::string, std::string> GetTracingInformation() const override { return {name_, "none"}; }

 private:
  const http::HandlerPtr handler_;  // the connection limiter around the next handler
  const std::string name_;
};

}  // namespace

platform::core::Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                                             InFlightReq config, std::string name) {
  auto log_ctx = middlewares::GetLoggerCtx(ctx, name, kTypeName);
  log::FromContext(log_ctx).Debug("Creating middleware");

  std::optional<SourceCriterion> criterion = config.SourceCriterion;
  // Without a usable criterion requests are grouped by host, so each host gets its own cap.
  if (ratelimiter::IsUnset(criterion)) criterion = SourceCriterion{.RequestHost = true};
  auto extractor = ratelimiter::GetSourceExtractor(log_ctx, criterion);
  if (!extractor) {
    return platform::core::Failure(
        Error("error creating requests limiter: " + extractor.error().What(), extractor.error()));
  }
  auto limiter =
      platform::roundtrip::NewConnLimiter(std::move(next), std::move(*extractor), config.Amount,
                                          [name](const http::Request& r, std::string_view source, const Error& why) {
                                            log::FromContext(middlewares::GetLoggerCtx(r.Ctx(), name, kTypeName))
                                                .Debugf("limiting request source {}: {}", source, why.What());
                                          });
  if (!limiter) {
    return platform::core::Failure(
        Error("error creating connection limit: " + limiter.error().What(), limiter.error()));
  }
  return std::make_shared<inFlightReq>(std::move(*limiter), std::move(name));
}

}  // namespace engine::middlewares::inflightreq
