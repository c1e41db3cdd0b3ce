/*
 * Checks how a request's source key is picked from a criterion and how a handler switcher swaps
 * the handler it serves. The criteria test runs one fixed request through a table whose rows
 * expect either a key or an exact error text. The switcher tests replace the handler first from
 * outside and then from within a running request, where a weak pointer shows how long the old one
 * lives.
 */
#include "engine/pkg/middlewares/middlewares.h"

#include <gtest/gtest.h>

#include "engine/pkg/ip/strategy.h"
#include "platform/asio/asio.h"

namespace engine::middlewares {
namespace {

namespace dynamic = config::dynamic;

TEST(SourceExtractorTest, Criteria) {
  platform::http::Request r;
  r.remote_addr = "192.0.2.9:4000";
  r.host = "example.test:8080";
  r.header.Add("X-Key", "k1");
  r.header.Add("X-Forwarded-For", "1.1.1.1, 2.2.2.2");
  struct Case {
    std::string name;
    std::optional<dynamic::SourceCriterion> criterion;
    std::string key;
    // An empty text marks a row that must succeed; only then are key and amount compared.
    std::string error;
  };
  // The row with all three set expects the strategy and header conflict, which fixes which pair is
  // reported first. A named header that the request lacks is no error: it gives an empty key.
  const Case cases[] = {
      {"absent: remote address", std::nullopt, "192.0.2.9", ""},
      {"none set: remote address", dynamic::SourceCriterion{}, "192.0.2.9", ""},
      {"depth", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{.Depth = 2}}, "1.1.1.1", ""},
      {"header", dynamic::SourceCriterion{.RequestHeaderName = "x-key"}, "k1", ""},
      {"missing header", dynamic::SourceCriterion{.RequestHeaderName = "X-None"}, "", ""},
      {"host with port", dynamic::SourceCriterion{.RequestHost = true}, "example.test:8080", ""},
      {"header and host", dynamic::SourceCriterion{.RequestHeaderName = "a", .RequestHost = true}, "",
       "requestHost and RequestHeaderName are mutually exclusive"},
      {"all three",
       dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{}, .RequestHeaderName = "a", .RequestHost = true}, "",
       "iPStrategy and RequestHeaderName are mutually exclusive"},
      {"ip and host", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{}, .RequestHost = true}, "",
       "iPStrategy and RequestHost are mutually exclusive"},
      {"bad excluded address", dynamic::SourceCriterion{.IPStrategy = dynamic::IPStrategy{.ExcludedIPs = {"nope"}}}, "",
       "parsing CIDR trusted IPs nope: invalid CIDR address: nope"},
  };
  for (const auto& c : cases) {
    auto extractor = GetSourceExtractor({}, c.criterion);
    if (!c.error.empty()) {
      ASSERT_FALSE(extractor) << c.name;
      EXPECT_EQ(extractor.error().What(), c.error) << c.name;
      // A failed result holds no extractor to call below.
      continue;
    }
    ASSERT_TRUE(extractor) << c.name;
    auto source = (*extractor)(r);
    ASSERT_TRUE(source) << c.name;
    EXPECT_EQ(source->key, c.key) << c.name;
    EXPECT_EQ(source->amount, 1) << c.name;
  }
}

TEST(HTTPHandlerSwitcherTest, UpdateReplacesTheHandler) {
  auto a = platform::http::NotFoundHandler();
  auto b = platform::http::NotFoundHandler();
  auto sw = NewHandlerSwitcher(a);
  EXPECT_EQ(sw->GetHandler(), a);
  sw->UpdateHandler(b);
  EXPECT_EQ(sw->GetHandler(), b);
}

// The tree that serves a request stays alive until the request ends, also when a new
// configuration replaces it meanwhile and nothing else holds it.
TEST(HTTPHandlerSwitcherTest, AReplacedTreeLivesAsLongAsItsRequest) {
  // The handler captures this state, and the state owns the switcher that owns the handler.
  // UpdateHandler breaks that ring, so the weak pointer can expire at the end.
  struct State {
    std::shared_ptr<HTTPHandlerSwitcher> sw;
    std::weak_ptr<platform::http::Handler> first;
    bool alive_while_serving = false;
  };
  auto state = std::make_shared<State>();
  auto first = platform::http::HandlerFunc(
      [state](platform::http::ResponseWriter&, platform::http::Request&) -> boost::asio::awaitable<void> {
        std::shared_ptr<State> s = state;  // in this frame: the handler may be gone below
        s->sw->UpdateHandler(platform::http::NotFoundHandler());
        // Posting suspends the coroutine, so the check after it runs in a later turn of the loop,
        // with the switcher's own reference already gone.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        s->alive_while_serving = !s->first.expired();
      });
  state->first = first;
  // Moving leaves the test without a reference of its own, which would keep the handler alive and
  // hide a failure. The weak pointer is set before, while first still points to it.
  state->sw = NewHandlerSwitcher(std::move(first));
  // A writer that takes everything; the handlers here write nothing.
  class discardingWriter final : public platform::http::ResponseWriter {
   public:
    platform::http::Header& Header() override { return header_; }
    void WriteHeader(int) override {}
    boost::asio::awaitable<platform::http::IoResult> Write(std::string_view data) override {
      co_return platform::http::IoResult{{}, data.size()};
    }
    boost::asio::awaitable<platform::http::ErrorCode> Flush() override { co_return platform::http::ErrorCode{}; }
    platform::core::Result<platform::http::ConnPtr> Hijack() override { return platform::core::Failf("no hijack"); }

   private:
    platform::http::Header header_;
  };
  {
    discardingWriter w;
    platform::http::Request r;
    boost::asio::io_context loop;
    boost::asio::co_spawn(loop, state->sw->ServeHTTP(w, r), boost::asio::detached);
    loop.run();
    EXPECT_TRUE(state->alive_while_serving);
  }
  EXPECT_TRUE(state->first.expired());
}

}  // namespace
}  // namespace engine::middlewares
