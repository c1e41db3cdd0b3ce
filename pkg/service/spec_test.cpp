/*
 * Checks definitions built from different option lists by handing each result to a check stored
 * beside its options. The cases cover the base definition, single options, and pairs that
 * overwrite each other. Two further tests compare option orders and the generated payload texts.
 */
#include "pkg/service/spec.h"

#include <gtest/gtest.h>

namespace ombrix::service {
namespace {

// Copies the repeated field into a vector so that a comparison covers count, order and content at
// once.
std::vector<std::string> specConstraints(const api::ServiceSpec& s) {
  return {s.task().placement().constraints().begin(), s.task().placement().constraints().end()};
}

TEST(SpecTest, OptionsShapeTheSpecification) {
  api::ConfigReference ref;
  ref.set_config_id("chunk-1");
  ref.set_type(api::ConfigReference::CONFIG);
  struct Case {
    std::string name;
    std::vector<SpecFunc> options;
    std::function<void(const api::ServiceSpec&)> check;
  };
  const Case cases[] = {
      {"defaults",
       {},
       [](const api::ServiceSpec& s) {
         EXPECT_TRUE(s.has_global());
         EXPECT_EQ(s.task().generic().kind(), "static");
         // The kind alone must not make a payload present; that takes WithPayload.
         EXPECT_FALSE(s.task().generic().has_payload());
         ASSERT_TRUE(s.has_update());
         EXPECT_EQ(s.update().monitor_ns(), 0);
         EXPECT_FALSE(s.task().has_placement());
       }},
      {"replicated",
       {Replicated(1)},
       [](const api::ServiceSpec& s) {
         ASSERT_TRUE(s.has_replicated());
         EXPECT_EQ(s.replicated().replicas(), 1u);
       }},
      {"payload and references",
       {WithPayload(std::string(kPayloadTypeURL), "{}"), WithResourceReferences({ref, ref})},
       [](const api::ServiceSpec& s) {
         EXPECT_EQ(s.task().generic().payload().type_url(), kPayloadTypeURL);
         EXPECT_EQ(s.task().generic().payload().value(), "{}");
         // The same reference is passed twice and counted twice, as the option doesn't remove
         // duplicates.
         EXPECT_EQ(s.task().configs_size(), 2);
       }},
      {"restart condition",
       {WithRestartCondition(api::RestartPolicy::ON_FAILURE)},
       [](const api::ServiceSpec& s) { EXPECT_EQ(s.task().restart().condition(), api::RestartPolicy::ON_FAILURE); }},
      {"manager then role placement",
       {WithManagerPlacement(), WithRolePlacement("ingress")},
       [](const api::ServiceSpec& s) {
         // Comparing the whole list also proves that the manager constraint is gone, not merely
         // joined by a second one.
         EXPECT_EQ(specConstraints(s), std::vector<std::string>{"engine.labels.role==ingress"});
       }},
      {"role then manager placement",
       {WithRolePlacement("mesh"), WithManagerPlacement()},
       [](const api::ServiceSpec& s) {
         EXPECT_EQ(specConstraints(s), std::vector<std::string>{"node.role==manager"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A vector can't be turned into a SpecFunc, so this picks the overload taking a list; the next
    // test goes through the variadic template.
    c.check(NewSpec("static-ingress", "static", c.options));
  }
}

TEST(SpecTest, PayloadAndPlacementCommute) {
  auto a = NewSpec("s", "k", WithPayload("u", "p"), WithRolePlacement("ingress"));
  auto b = NewSpec("s", "k", WithRolePlacement("ingress"), WithPayload("u", "p"));
  // The serialised form covers the whole message, so a difference in a field not named here would
  // show too.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
}

TEST(SpecTest, FakePayloads) {
  EXPECT_EQ(GenerateFakePayload(false), "fake payload");
  // Both calls will usually fall within the same second, so the texts must differ in the finer
  // digits or the monotonic reading.
  EXPECT_NE(GenerateFakePayload(true), GenerateFakePayload(true));
}

}  // namespace
}  // namespace ombrix::service
