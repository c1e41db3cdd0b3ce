// Through a real HTTP server on loopback, with curl as the client and the HTTP client
// forwarding to real servers.
#include <gtest/gtest.h>

#include <optional>

#include "engine/pkg/middlewares/ratelimiter/loopback_testing.h"
#include "engine/pkg/middlewares/retry/retry.h"
#include "platform/asio/asio.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "platform/http/support_testing.h"
#include "platform/httptrace/httptrace.h"

namespace engine::middlewares::retry {
namespace {

namespace http = platform::http;
using loopback::Curl;

// A loopback port that nothing listens on: bound, then closed.
uint16_t RefusingPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// Forwards each attempt to the next target in turn, as a reverse proxy over the HTTP client:
// a connection failure answers 502; once the client has sent the request the observer hears of
// it.
class Forwarder final : public http::Handler {
 public:
  explicit Forwarder(std::vector<std::string> targets) : targets_(std::move(targets)) {}
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string target = targets_[std::min(calls_++, targets_.size() - 1)];
    auto out = http::NewRequest(r.Ctx(), r.method, target + r.url.RequestURI());
    auto res = co_await client_->RoundTrip(*out);
    if (!res) {
      w.WriteHeader(http::kStatusBadGateway);
      co_await w.Write(http::StatusText(http::kStatusBadGateway));
      co_return;
    }
    platform::httptrace::NotifyWroteRequest(r.Ctx());
    w.WriteHeader(res->status_code);
    auto body = co_await http::ReadAll(*res->body);
    std::string text = body ? *body : std::string();
    co_await w.Write(text);
  }
  // A client must end before the event loops it ran on: the test calls this before the front
  // server (whose loop served the requests) goes away.
  void CloseClient() { client_.reset(); }
  std::size_t calls_ = 0;

 private:
  std::vector<std::string> targets_;
  std::optional<http::Client> client_{std::in_place};
};

TEST(RetryLoopbackTest, ReachesASecondServerWhenTheFirstRefuses) {
  http::testing::TestServer second(http::HandlerFunc(
      [](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.Write("second server"); }));
  auto forwarder = std::make_shared<Forwarder>(
      std::vector<std::string>{loopback::URL(RefusingPort(), ""), loopback::URL(second.Port(), "")});
  auto h = New({}, forwarder, {.Attempts = 2}, std::make_shared<Listeners>(), "retry@file");
  ASSERT_TRUE(h);
  http::testing::TestServer front(*h);
  auto a = Curl(loopback::URL(front.Port(), "/x"));
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "second server");
  EXPECT_EQ(forwarder->calls_, 2u);
  forwarder->CloseClient();
}

}  // namespace
}  // namespace engine::middlewares::retry
