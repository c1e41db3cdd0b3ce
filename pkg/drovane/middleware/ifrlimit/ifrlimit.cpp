/*
 * Caps the requests a source may have in flight by asking a shared tracker before each one is
 * passed on. New settles how a source is derived and builds the handler; the handler extracts the
 * key, acquires a slot under the middleware's name and that key, and holds it through a guard
 * until the next handler finishes. A full source gets 429, a failed extraction 500, and a name the
 * tracker has no subject for passes uncounted. The tracker is borrowed, so it must outlive the
 * handler.
 */
#include "pkg/drovane/middleware/ifrlimit/ifrlimit.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "platform/asio/asio.h"

namespace ombrix::drovane::middleware::ifrlimit {

namespace http = platform::http;
namespace api = distributed::api;
using platform::core::Result;

namespace {

// Releases on every way out of the request, an aborted one included.
class releaseOnExit {
 public:
  // Create it only after Acquire returned kOK, since it gives back exactly one slot. The name is
  // held by reference and must outlive the guard; the source is the guard's own string.
  releaseOnExit(api::IFRTracker* tracker, const std::string& name, std::string source)
      : tracker_(tracker), name_(name), source_(std::move(source)) {}
  ~releaseOnExit() { tracker_->Release(name_, source_); }
  // A copy would release the same slot a second time.
  releaseOnExit(const releaseOnExit&) = delete;
  releaseOnExit& operator=(const releaseOnExit&) = delete;

 private:
  api::IFRTracker* tracker_;
  const std::string& name_;
  std::string source_;
};

class inFlightReqLimit final : public http::Handler {
 public:
  inFlightReqLimit(http::HandlerPtr next, std::string name, engine::middlewares::SourceExtractor extract,
                   api::IFRTracker* tracker, engine::log::Logger logger)
      : next_(std::move(next)),
        name_(std::move(name)),
        extract_(std::move(extract)),
        tracker_(tracker),
        logger_(std::move(logger)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto source = extract_(r);
    if (!source) {
      logger_.WithError(source.error()).Error("unable to extract source from request");
      co_await http::Error(w, "Internal Server Error", 500);
      co_return;
    }
    switch (tracker_->Acquire(name_, source->key)) {
      case api::AcquireOutcome::kOK: {
        // Lives in the coroutine frame, so the slot stays taken while the next handler is
        // suspended and is returned on completion, on an exception or when the frame is destroyed.
        releaseOnExit release(tracker_, name_, source->key);
        co_await next_->ServeHTTP(w, r);
        co_return;
      }
      case api::AcquireOutcome::kLimitReached:
        logger_.Debugf("In-flight request limit reached: {}", api::kLimitReachedText);
        co_await http::Error(w, "Too Many Requests", 429);
        co_return;
      // Nothing was acquired here, so the request is forwarded without a guard.
      case api::AcquireOutcome::kNoSubject:
        logger_.WithError(platform::core::Error(std::string(api::kNoSubjectText)))
            .Error("In-flight request limit middleware is missing configuration");
        co_await next_->ServeHTTP(w, r);
        co_return;
    }
  }

 private:
  http::HandlerPtr next_;
  std::string name_;
  engine::middlewares::SourceExtractor extract_;
  api::IFRTracker* tracker_;
  engine::log::Logger logger_;
};

}  // namespace

Result<http::HandlerPtr> New(const platform::core::Context& ctx, http::HandlerPtr next,
                             std::optional<engine::config::dynamic::SourceCriterion> criterion,
                             api::IFRTracker* tracker, std::string name) {
  auto logger = engine::log::FromContext(engine::middlewares::GetLoggerCtx(ctx, name, std::string(kTypeName)));
  logger.Debug("Creating middleware");
  // A criterion object with all three ways unset is treated like an absent one, and both are
  // replaced before the extractor is built.
  if (!criterion || (!criterion->IPStrategy && criterion->RequestHeaderName.empty() && !criterion->RequestHost)) {
    criterion = engine::config::dynamic::SourceCriterion{};
    criterion->RequestHost = true;
  }
  auto extract = engine::middlewares::GetSourceExtractor(ctx, criterion);
  if (!extract) return platform::core::Failure(extract.error());
  // Refused at construction because ServeHTTP uses the pointer without a null check.
  if (!tracker) return platform::core::Failf("no in-flight tracker for the distributed in-flight limit {:?}", name);
  return http::HandlerPtr(std::make_shared<inFlightReqLimit>(std::move(next), std::move(name), std::move(*extract),
                                                             tracker, std::move(logger)));
}

}  // namespace ombrix::drovane::middleware::ifrlimit
