/*
 * Answers health probes without looking at the request; the handler keeps no state, so one
 * instance can serve overlapping requests.
 */
#include "engine/pkg/ping/handler.h"

#include "platform/asio/asio.h"

namespace engine::ping {

namespace {

class pingHandler final : public platform::http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(platform::http::ResponseWriter& w, platform::http::Request&) override {
    w.WriteHeader(200);
    co_await w.Write("OK");
  }
};

}  // namespace

platform::http::HandlerPtr NewHandler() { return std::make_shared<pingHandler>(); }

}  // namespace engine::ping
