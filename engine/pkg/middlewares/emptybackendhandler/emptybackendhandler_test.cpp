/*
 * Checks the handler that stands in front of a balancer, using a fake balancer whose server list
 * the test edits directly. Each request is decided by the list as it is at that moment: a 503
 * while it is empty, the balancer's own answer otherwise. A writer with failing writes covers the
 * path where even the 503's body cannot be sent.
 */
#include "engine/pkg/middlewares/emptybackendhandler/emptybackendhandler.h"

#include <gtest/gtest.h>

#include "engine/pkg/middlewares/testutil/testutil.h"

namespace engine::middlewares::emptybackendhandler {
namespace {

using namespace testutil;

// HasServers is not overridden, so the base class's answer is used; filling servers is enough to
// turn it.
class FakeBalancer : public healthcheck::BalancerHandler {
 public:
  std::vector<http::URL> Servers() const override { return servers; }
  platform::core::Status RemoveServer(const http::URL&) override { return {}; }
  platform::core::Status UpsertServer(const http::URL&, healthcheck::ServerOptions) override { return {}; }
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    ++served;
    co_await w.Write("served");
  }
  std::vector<http::URL> servers;
  int served = 0;
};

TEST(EmptyBackend, AnswersWhileEmptyAndForwardsOnceBack) {
  auto lb = std::make_shared<FakeBalancer>();
  auto h = New(lb);
  {
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    RunSync(h->ServeHTTP(w, r));
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.body, "Service Unavailable");
    EXPECT_EQ(lb->served, 0);
  }
  // Added after New and used through the same h, which shows that the list is asked on each
  // request and not remembered from construction.
  lb->servers.push_back(*http::ParseURL("http://127.0.0.1:8080"));
  {
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    RunSync(h->ServeHTTP(w, r));
    EXPECT_EQ(w.body, "served");
    EXPECT_EQ(lb->served, 1);
  }
}

TEST(EmptyBackend, FailedBodyWriteDoesNotCrash) {
  auto h = New(std::make_shared<FakeBalancer>());
  Recorder w;
  // The failed body write leads on to the error answer, which then writes to the same failing
  // writer.
  w.fail_writes = true;
  auto r = NewServerRequest("GET", "/");
  RunSync(h->ServeHTTP(w, r));
  EXPECT_EQ(w.code, 503);  // already sent; the 500 of the error answer cannot replace it
}

}  // namespace
}  // namespace engine::middlewares::emptybackendhandler
