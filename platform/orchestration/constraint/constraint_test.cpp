/*
 * Checks constraint parsing and matching against small hand-built nodes. One test tabulates the
 * expected answer for three nodes per text; the other lists texts that Parse or ParseAll must
 * refuse.
 */
#include "platform/orchestration/constraint/constraint.h"

#include <gtest/gtest.h>

namespace platform::orchestration::constraint {
namespace {

// ID and hostname are the same for each node made here, so a hostname row must match all three,
// and the nodes differ in role and labels alone.
api::Node MakeNode(api::NodeRole role, std::map<std::string, std::string> labels) {
  api::Node n;
  n.set_id("n1");
  n.set_role(role);
  n.mutable_description()->set_hostname("host1");
  for (auto& [k, v] : labels) (*n.mutable_description()->mutable_engine()->mutable_labels())[k] = v;
  return n;
}

TEST(Constraint, MatchesRolesAndLabels) {
  api::Node ingress = MakeNode(api::WORKER, {{"role", "ingress"}, {"distributed-port", "8484"}});
  api::Node controller = MakeNode(api::MANAGER, {{"role", "controller"}});
  // Has no labels, to show how == and != treat a missing one.
  api::Node bare = MakeNode(api::WORKER, {});
  struct Case {
    std::string text;
    bool ingress, controller, bare;
  } cases[] = {
      {"node.role==manager", false, true, false},
      {"node.role == worker", true, false, true},
      {"node.role!=manager", true, false, true},
      {"engine.labels.role==ingress", true, false, false},
      {"engine.labels.role!=ingress", false, true, true},  // a missing label is never equal
      {"engine.labels.distributed-port==8484", true, false, false},
      {"node.hostname==host1", true, true, true},
  };
  for (const auto& c : cases) {
    auto parsed = Constraint::Parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().What();
    EXPECT_EQ(parsed->Matches(ingress), c.ingress) << c.text;
    EXPECT_EQ(parsed->Matches(controller), c.controller) << c.text;
    EXPECT_EQ(parsed->Matches(bare), c.bare) << c.text;
  }
}

TEST(Constraint, RefusesMalformedTexts) {
  // In order: no operator, empty value, empty label name, unknown key, a role that does not exist,
  // and a single = that is not an operator.
  for (std::string text : {"node.role", "node.role==", "engine.labels.==x", "node.colour==red", "node.role==boss",
                           "engine.labels.role=ingress"}) {
    auto parsed = Constraint::Parse(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_TRUE(parsed.error().What().starts_with("invalid constraint")) << parsed.error().What();
    }
  }
  api::Placement p;
  // A valid constraint comes first, so the failure shows that ParseAll goes on to the later ones.
  p.add_constraints("node.role==manager");
  p.add_constraints("bogus");
  EXPECT_FALSE(ParseAll(p));
}

}  // namespace
}  // namespace platform::orchestration::constraint
