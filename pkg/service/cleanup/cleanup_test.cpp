// The cleanup service: which nodes a sweep removes, when the removal is logged, and the
// payload's grace period.
#include "pkg/service/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "engine/pkg/log/log.h"
#include "platform/json/json.h"

namespace ombrix::service::cleanup {
namespace {

using namespace std::chrono_literals;

// Node records whose state and last update the test sets; removals are recorded.
class cleanupNodes final : public NodeService {
 public:
  Result<std::vector<api::Node>> GetNodes(const Context&, const cluster::NodeFilter&) override {
    std::lock_guard l(mu);
    if (failList) return platform::core::Failf("control socket gone");
    return nodes;
  }
  // Records the attempt before deciding, so tests can tell a refused removal from one never tried.
  // A successful removal also drops the node from the list, as later sweeps would see it.
  Status RemoveNode(const Context&, const std::string& id) override {
    std::lock_guard l(mu);
    attempts.push_back(id);
    if (refuse.contains(id)) return platform::core::Failf("unable to remove a ready node");
    std::erase_if(nodes, [&](const api::Node& n) { return n.id() == id; });
    return {};
  }

  // Takes an age instead of a timestamp: updated_at is set to now minus age, so the sweep computes
  // the same age back from the clock.
  void add(const std::string& id, api::NodeRole role, api::NodeStatus::State state, std::chrono::seconds age) {
    api::Node n;
    n.set_id(id);
    n.set_role(role);
    n.mutable_status()->set_state(state);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    n.mutable_meta()->mutable_updated_at()->set_seconds((now - age).count());
    std::lock_guard l(mu);
    nodes.push_back(n);
  }

  std::mutex mu;
  std::vector<api::Node> nodes;
  std::vector<std::string> attempts;
  // Ids whose removal fails, standing for nodes that became ready between the listing and the
  // removal.
  std::set<std::string> refuse;
  bool failList = false;
};

// A logger that keeps its lines in memory.
class cleanupLogLines {
 public:
  // Joins the lines on each call, so a check sees what has been logged up to that moment.
  std::string Text() const {
    std::string out;
    for (const auto& l : sink_->Lines()) out += l + "\n";
    return out;
  }
  bool Has(std::string_view text) const { return Text().find(text) != std::string::npos; }

  std::shared_ptr<engine::log::MemorySink> sink_ = std::make_shared<engine::log::MemorySink>();
  // Declared after sink_ because its initialiser hands that sink to the logger.
  engine::log::Logger logger_ = engine::log::Logger::New({.sink = sink_, .timestamps = false});
};

// Each node differs in one respect from the one that must go: age at the limit, a ready state, the
// manager role, a disconnected state, or a removal the service refuses.
TEST(CleanupSweep, RemovesOnlyWorkersDownForLongerThanTheGracePeriod) {
  auto nodes = std::make_shared<cleanupNodes>();
  nodes->add("old-down-proxy", api::WORKER, api::NodeStatus::DOWN, 3601s);
  nodes->add("exactly-grace", api::WORKER, api::NodeStatus::DOWN, 3600s);
  nodes->add("old-ready-proxy", api::WORKER, api::NodeStatus::READY, 100000s);
  nodes->add("old-down-controller", api::MANAGER, api::NodeStatus::DOWN, 100000s);
  nodes->add("old-disconnected-proxy", api::WORKER, api::NodeStatus::DISCONNECTED, 100000s);
  nodes->add("came-back", api::WORKER, api::NodeStatus::DOWN, 7200s);
  // The listing still shows this node as down, so the sweep tries it and meets the refusal.
  nodes->refuse.insert("came-back");
  cleanupLogLines log;

  Controller c(nodes, log.logger_, 1h);
  c.removeDownProxies(1h);

  // Attempts follow listing order, and the refused node counts as one. The other four must not be
  // tried at all.
  EXPECT_EQ(nodes->attempts, (std::vector<std::string>{"old-down-proxy", "came-back"}));
  std::vector<std::string> left;
  for (const auto& n : nodes->nodes) left.push_back(n.id());
  EXPECT_EQ(left, (std::vector<std::string>{"exactly-grace", "old-ready-proxy", "old-down-controller",
                                            "old-disconnected-proxy", "came-back"}));
  // Quotes may be escaped in the line: look for the parts around them.
  EXPECT_TRUE(log.Has("old-down-proxy")) << log.Text();
  // The logged duration is the measured downtime, 3601 s, not the grace period of 1h.
  EXPECT_TRUE(log.Has("removed from the cluster after being down for 1h0m1s")) << log.Text();
  // First and last occurrence coincide only if the text appears once; the check above has shown
  // that it appears.
  EXPECT_EQ(log.Text().find("removed from the cluster"), log.Text().rfind("removed from the cluster"))
      << "a refused removal is not announced: " << log.Text();
  EXPECT_TRUE(log.Has("Unable to remove proxy with id")) << log.Text();
  EXPECT_TRUE(log.Has("unable to remove a ready node")) << log.Text();
}

// The node here would qualify for removal, so an empty attempts list shows that the failed listing
// stopped the sweep.
TEST(CleanupSweep, AListingFailureEndsTheSweep) {
  auto nodes = std::make_shared<cleanupNodes>();
  nodes->add("down", api::WORKER, api::NodeStatus::DOWN, 7200s);
  nodes->failList = true;
  cleanupLogLines log;
  Controller c(nodes, log.logger_, 1h);
  c.removeDownProxies(1h);
  EXPECT_TRUE(nodes->attempts.empty());
  EXPECT_TRUE(log.Has("Error getting nodes to cleanup: control socket gone")) << log.Text();
}

// Checks both directions of the payload: the exact JSON that NewSpec writes, and what the factory
// makes of several payloads.
TEST(CleanupService, SpecAndPayload) {
  auto spec = NewSpec(90s);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->annotations().name(), "cleanup");
  EXPECT_EQ(spec->task().generic().kind(), "cleanup");
  EXPECT_EQ(spec->replicated().replicas(), 1U);
  // Compared as exact text, which fixes the key's spelling and the nanosecond unit: 90 *
  // 1,000,000,000.
  EXPECT_EQ(spec->task().generic().payload().value(), R"({"GracePeriod":90000000000})");

  auto factory = NewControllerFactory(std::make_shared<cleanupNodes>(), engine::log::Logger::New());
  struct {
    std::string payload;
    std::optional<std::chrono::nanoseconds> grace;  // none: the factory fails
  } cases[] = {
      {R"({"GracePeriod":90000000000})", 90s}, {R"({"GracePeriod":0})", 1h},
      {R"({"GracePeriod":-5})", 1h},           {R"({})", 1h},
      {R"(not json)", std::nullopt},
  };
  // Zero, negative and absent values all end at the 1h default, though by different routes: the
  // first two are decoded as given and replaced in the constructor, the last never leaves Config's
  // initial zero.
  for (const auto& tc : cases) {
    api::Task task;
    task.mutable_spec()->mutable_generic()->mutable_payload()->set_value(tc.payload);
    platform::orchestration::exec::ConfigSet configs;
    // Needed just to satisfy the factory's signature; the factory leaves its executor and config
    // parameters unnamed and unused.
    cluster::Executor executor({}, {});
    auto built = factory(task, executor, configs);
    if (!tc.grace) {
      ASSERT_FALSE(built) << tc.payload;
      EXPECT_TRUE(built.error().What().starts_with("unable to unmarshal task payload: ")) << built.error().What();
      continue;
    }
    ASSERT_TRUE(built) << tc.payload;
    // The factory returns the general task controller type, so the cast is needed to reach
    // GracePeriod().
    auto* controller = dynamic_cast<Controller*>(built->get());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->GracePeriod(), *tc.grace) << tc.payload;
  }
}

// Runs the real loop on this thread with a 20 ms interval and a 300 ms deadline, which leaves room
// for several sweeps.
TEST(CleanupService, WaitSweepsUntilTheContextEnds) {
  auto nodes = std::make_shared<cleanupNodes>();
  // An age of 2 s already exceeds the 1 s grace period, so the first sweep can remove the node.
  nodes->add("down", api::WORKER, api::NodeStatus::DOWN, 2s);
  Controller c(nodes, engine::log::Logger::New(), 1s, {.sweepInterval = 20ms});
  auto [ctx, cancel] = platform::core::WithTimeout(Context::Background(), 300ms);
  // The deadline is the normal way out of the loop, so Wait reports success.
  EXPECT_TRUE(c.Wait(ctx));
  cancel();
  std::lock_guard l(nodes->mu);
  // Later sweeps list no nodes, because the fake erased this one; a second entry would mean it had
  // been tried again.
  EXPECT_EQ(nodes->attempts, (std::vector<std::string>{"down"})) << "removed at a sweep, once";
}

}  // namespace
}  // namespace ombrix::service::cleanup
