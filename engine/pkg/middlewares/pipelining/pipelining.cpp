#include "engine/pkg/middlewares/pipelining/pipelining.h"

#include "engine/pkg/log/log.h"
#include "engine/pkg/middlewares/middlewares.h"
#include "engine/pkg/middlewares/tracing/tracing.h"
#include "engine/pkg/tracing/tracing.h"

namespace engine::middlewares::pipelining {
namespace http = platform::http;
namespace {

class pipeliningHandler final : public http::Handler {
 public:
  explicit pipeliningHandler(http::HandlerPtr next) : next_(std::move(next)) {}

  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Only requests with a body that cannot be replayed keep the client's writer.
    if (r.method == "PUT" || r.method == "POST") {
      co_await next_->ServeHTTP(w, r);
      co_return;
    }
    writerWithoutCloseNotify wrapped(w);
    co_await next_->ServeHTTP(wrapped, r);
  }
  // The wrapped writer lives in the scope, and the request goes on without this frame.
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& r, http::DispatchScope& scope) override {
    if (r.method == "PUT" || r.method == "POST") return next_.get();
    return scope.WrapWriter<writerWithoutCloseNotify>() ? next_.get() : this;
  }

 private:
  const http::HandlerPtr next_;
};

}  // namespace

http::HandlerPtr New(const platform::core::Context& ctx, http::HandlerPtr next, std::string name) {
  middlewares::LogCreation(ctx, name, "Pipelining");
  return std::make_shared<pipeliningHandler>(std::move(next));
}

}  // namespace engine::middlewares::pipelining
