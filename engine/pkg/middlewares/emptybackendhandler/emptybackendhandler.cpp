#include "engine/pkg/middlewares/emptybackendhandler/emptybackendhandler.h"

#include "platform/http/status.h"

namespace engine::middlewares::emptybackendhandler {
namespace http = platform::http;
namespace {

class emptyBackend final : public http::Handler {
 public:
  explicit emptyBackend(std::shared_ptr<healthcheck::BalancerHandler> next) : next_(std::move(next)) {}

  // With servers the request goes on directly, without a coroutine frame of this handler.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (next_->HasServers()) return next_->ServeHTTP(w, r);
    return Unavailable(w);
  }
  http::Handler* Dispatch(http::ResponseWriter& /*w*/, http::Request& /*r*/, http::DispatchScope& /*scope*/) override {
    if (next_->HasServers()) return next_.get();
    return this;
  }

 private:
  asio::awaitable<void> Unavailable(http::ResponseWriter& w) {
    w.WriteHeader(http::kStatusServiceUnavailable);
    auto written = co_await w.Write(http::StatusText(http::kStatusServiceUnavailable));
    // The 503 has gone out already; only the error text follows.
    if (written.ec) co_await http::Error(w, written.ec.message(), http::kStatusInternalServerError);
  }

  const std::shared_ptr<healthcheck::BalancerHandler> next_;
};

}  // namespace

http::HandlerPtr New(std::shared_ptr<healthcheck::BalancerHandler> balancer) {
  return std::make_shared<emptyBackend>(std::move(balancer));
}

}  // namespace engine::middlewares::emptybackendhandler
