/*
 * Checks that a task reaches the factory registered for its kind, that the factory can read
 * records through the getter, and that a missing kind, a failing factory and a removed record each
 * give their exact error text.
 */
#include "platform/orchestration/exec/exec.h"

#include <gtest/gtest.h>

namespace platform::orchestration::exec {
namespace {

api::Task TaskOfKind(std::string kind) {
  api::Task t;
  t.mutable_spec()->mutable_generic()->set_kind(std::move(kind));
  return t;
}

TEST(Exec, FactoriesByKindAndTheirErrors) {
  Factories f;
  ConfigSet configs;
  api::Config c;
  c.set_id("cfg1");
  c.mutable_spec()->set_data("payload");
  configs.Put(c);

  std::string seen;
  // Copying the record's data into `seen` proves that Build passed on the caller's ConfigSet, not
  // just that some factory ran.
  f.Register("static-controller",
             [&](const api::Task&, const ConfigGetter& g) -> Result<std::unique_ptr<TaskController>> {
               auto cfg = g.Get("cfg1");
               if (!cfg) return core::Failure(cfg.error());
               seen = cfg->spec().data();
               return std::unique_ptr<TaskController>(std::make_unique<NoopController>());
             });
  f.Register("broken", [](const api::Task&, const ConfigGetter&) -> Result<std::unique_ptr<TaskController>> {
    return core::Failf("unable to unchunk task payload: {}", "missing chunk");
  });

  auto ok = f.Build(TaskOfKind("static-controller"), configs);
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, "payload");
  EXPECT_TRUE((*ok)->Wait(Context()));

  // No factory is registered for "mesh", so the error comes from Build itself; for "broken" it is
  // the factory's own, passed through unchanged.
  auto unknown = f.Build(TaskOfKind("mesh"), configs);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "unknown task kind");
  EXPECT_EQ(f.Build(TaskOfKind("broken"), configs).error().What(), "unable to unchunk task payload: missing chunk");

  configs.Remove("cfg1");
  EXPECT_EQ(configs.Get("cfg1").error().What(), "config cfg1 not found");
}

}  // namespace
}  // namespace platform::orchestration::exec
