// The collector service: what it schedules on each tick, and how it lives through failures.
#include "pkg/service/collector/collector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/json/json.h"

namespace ombrix::service::collector {
namespace {

using namespace std::chrono_literals;

// Stands in for the control API and keeps what it was asked to schedule. The definition is stored
// before the result is decided, so a refused call is still counted in specs.
class collectorScheduler final : public Scheduler {
 public:
  Status Schedule(const Context&, const api::ServiceSpec& spec) override {
    std::lock_guard l(mu);
    specs.push_back(spec);
    if (fail) return platform::core::Failf("no leader");
    return {};
  }
  Status Unschedule(const Context&, const std::string&) override { return {}; }
  Result<std::optional<api::Service>> GetService(const Context&, const std::string&) override {
    return std::optional<api::Service>();
  }
  Status WaitServiceUpdated(const Context&, const std::string&, std::chrono::milliseconds) override { return {}; }

  std::mutex mu;
  std::vector<api::ServiceSpec> specs;
  bool fail = false;
};

// Fails on the first call and answers with one node on the later ones, which gives the controller
// one tick that must end before scheduling.
class collectorInfo final : public infoGetter {
 public:
  Result<info::Info> GetInfo(const Context&) override {
    std::lock_guard l(mu);
    if (calls++ == 0) return platform::core::Failf("unable to get nodes: down");
    return info::Info{.Nodes = {info::Node{.ID = "n1", .Name = "node-1"}}, .Platform = info::PlatformKind("OnPremise")};
  }
  std::mutex mu;
  int calls = 0;
};

TEST(CollectorService, Spec) {
  const auto spec = NewSpec();
  EXPECT_EQ(spec.annotations().name(), "collector");
  EXPECT_EQ(spec.task().generic().kind(), "collector");
  EXPECT_EQ(spec.replicated().replicas(), 1U);
  EXPECT_EQ(spec.task().generic().payload().value().size(), 12U) << "the placeholder payload";
}

// Wait runs on the test's own thread and returns when the 300 ms timeout ends the context. That
// leaves room for about 14 ticks of 20 ms, while the check asks for two specs, so a slow machine
// has plenty of slack.
TEST(CollectorService, PublishesTheInformationOnEveryTickAfterAFailure) {
  auto sched = std::make_shared<collectorScheduler>();
  auto source = std::make_shared<collectorInfo>();
  sched->fail = true;  // a scheduling failure is logged and the next tick tries again
  Controller c(source, sched, engine::log::Logger::New(), {.publishInterval = 20ms});
  auto [ctx, cancel] = platform::core::WithTimeout(Context::Background(), 300ms);
  EXPECT_TRUE(c.Wait(ctx));
  cancel();

  std::lock_guard l(sched->mu);
  ASSERT_GE(sched->specs.size(), 2U) << "the first information failed, the later ones were all scheduled";
  // Each GetInfo call but the first must lead to one Schedule call: 14 calls give 13 specs,
  // although Schedule failed each time.
  EXPECT_EQ(sched->specs.size(), static_cast<std::size_t>(source->calls - 1));
  const auto& spec = sched->specs.back();
  EXPECT_EQ(spec.annotations().name(), "clusterinfo-ingress");
  // Looks for the node's name in the payload text, which shows that the information itself
  // travelled and not just a service of the right name.
  EXPECT_NE(spec.task().generic().payload().value().find(R"("name":"node-1")"), std::string::npos)
      << spec.task().generic().payload().value();
}

}  // namespace
}  // namespace ombrix::service::collector
