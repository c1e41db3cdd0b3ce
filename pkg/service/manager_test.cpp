#include "pkg/service/manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace ombrix::service {
namespace {

using namespace std::chrono_literals;

// A delegate that has no control client to give, counting how often it is asked.
class managerNoControl final : public cluster::ControlDelegate {
 public:
  Result<std::shared_ptr<platform::orchestration::api::Control::StubInterface>> Control(const Context&) override {
    ++asked;
    return platform::core::Failf("unable to find a valid socket");
  }
  std::atomic<int> asked = 0;
};

TEST(ManagerTest, FailuresNameTheStepThatFailed) {
  auto ctl = std::make_shared<managerNoControl>();
  Manager m(ctl);
  const Context ctx;
  struct Case {
    std::string name;
    std::function<Status()> call;
  };
  const Case cases[] = {
      {"schedule", [&] { return m.Schedule(ctx, api::ServiceSpec()); }},
      {"unschedule", [&] { return m.Unschedule(ctx, "static-ingress"); }},
      {"get",
       [&]() -> Status {
         auto got = m.GetService(ctx, "static-ingress");
         if (!got) return platform::core::Failure(got.error());
         return platform::core::Ok();
       }},
      {"remove", [&] { return m.RemoveServiceByID(ctx, "svc1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "unable to get control client: unable to find a valid socket");
  }

  // The first look at the service comes one poll interval after the call.
  const int before = ctl->asked;
  auto wait = m.WaitServiceUpdated(ctx, "dynamic-ingress", 50ms);
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().What(),
            "unable to get service \"dynamic-ingress\" :unable to get control client: unable to find a valid socket");
  EXPECT_EQ(ctl->asked, before + 1);

  // A context that has already ended fails the wait without asking for the service.
  auto [done, cancel] = platform::core::WithCancel(Context());
  cancel();
  auto timed_out = m.WaitServiceUpdated(done, "dynamic-ingress", 1s);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().What().starts_with("service update timed out: ")) << timed_out.error().What();
  EXPECT_EQ(ctl->asked, before + 1);
}

}  // namespace
}  // namespace ombrix::service
