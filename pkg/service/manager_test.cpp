/*
 * Checks that the error text of each Manager operation tells which step failed. Three kinds of
 * failure are produced: a delegate without a control client, a running local cluster that refuses
 * a definition, and a cluster that was never started and so cannot even list. The waiting
 * operation is also checked for how often it asks for the service, using the count kept by the
 * delegate.
 */
#include "pkg/service/manager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "pkg/cluster/control_testing.h"
#include "platform/orchestration/testing/cluster.h"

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

// Schedule, Unschedule and GetService fail inside the listing by name, RemoveServiceByID before
// its own request. All four must give the same text, with no second prefix added on the way up.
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
  // One more request, not several: the failed look ended the wait without another poll.
  EXPECT_EQ(ctl->asked, before + 1);

  // A context that has already ended fails the wait without asking for the service.
  auto [done, cancel] = platform::core::WithCancel(Context());
  cancel();
  auto timed_out = m.WaitServiceUpdated(done, "dynamic-ingress", 1s);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().What().starts_with("service update timed out: ")) << timed_out.error().What();
  // The count has not moved since the previous wait, which proves that the ended context was
  // noticed before GetService was reached.
  EXPECT_EQ(ctl->asked, before + 1);
}

// The two modes exist so that a second definition of the same name can differ from the first in
// its mode.
api::ServiceSpec managerSpec(const std::string& name, bool global) {
  api::ServiceSpec spec;
  spec.mutable_annotations()->set_name(name);
  if (global) {
    spec.mutable_global();
  } else {
    spec.mutable_replicated()->set_replicas(1);
  }
  return spec;
}

TEST(ManagerTest, RefusedCallsSayWhatFailed) {
  platform::orchestration::testing::LocalCluster running(1);
  ASSERT_TRUE(running.Start(0));
  Manager m(std::make_shared<cluster::testing::LocalControl>(running));
  const Context ctx;
  // Must succeed before the table runs: it puts a replicated "web" in place, so that the later
  // global "web" finds a service and takes the update path instead of the creation path.
  ASSERT_TRUE(m.Schedule(ctx, managerSpec("web", false)));

  // A cluster that was never started answers no call.
  platform::orchestration::testing::LocalCluster stopped(1);
  Manager unreachable(std::make_shared<cluster::testing::LocalControl>(stopped));
  // The 2 s are shared by all the calls to the unreachable cluster together, not granted to each.
  auto [bounded, cancel] = platform::core::WithTimeout(Context(), 2s);
  // A success gives an empty text, which starts with none of the prefixes, so a call that
  // unexpectedly works fails its case.
  auto errorOf = [](const auto& result) { return result ? std::string() : result.error().What(); };

  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::string prefix;
  };
  // An empty definition matches no listed service and so reaches creation. The listing by name
  // says "informations" and the unfiltered lists say "information", so the prefix also tells which
  // path was taken. Only prefixes are compared, because the rest of the text comes from the failed
  // call.
  const Case cases[] = {
      {"creation refused", [&] { return errorOf(m.Schedule(ctx, api::ServiceSpec())); },
       "unable to schedule service: "},
      {"update refused", [&] { return errorOf(m.Schedule(ctx, managerSpec("web", true))); },
       "unable to update service: "},
      {"schedule without listing", [&] { return errorOf(unreachable.Schedule(bounded, managerSpec("web", false))); },
       "unable to get service informations: "},
      {"unschedule without listing", [&] { return errorOf(unreachable.Unschedule(bounded, "web")); },
       "unable to get service informations: "},
      {"get without listing", [&] { return errorOf(unreachable.GetService(bounded, "web")); },
       "unable to get service informations: "},
      {"services without listing", [&] { return errorOf(unreachable.GetServices(bounded)); },
       "unable to get service information: "},
      {"tasks without listing", [&] { return errorOf(unreachable.GetTasks(bounded)); },
       "unable to get service information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto what = c.call();
    EXPECT_TRUE(what.starts_with(c.prefix)) << what;
  }
}

}  // namespace
}  // namespace ombrix::service
