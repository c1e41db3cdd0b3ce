/*
 * Runs the in-flight request code against in-memory fakes for the proxies, the node list and the
 * config store. Reconcile takes one state and returns the next, so a test chains passes by feeding
 * each result into the following call, and it queues on a proxy beforehand what that proxy will
 * report. One test uses a proxy with a real estimator to follow an answer that gets lost. The last
 * two cover the stored record and the timed loop that joins all these parts.
 */
#include "pkg/distributed/inflightreq/inflightreq.h"

#include <gtest/gtest.h>

#include "pkg/distributed/nodes_testing.h"

namespace ombrix::distributed::inflightreq {
namespace {

namespace dyn = ::engine::config::dynamic;
namespace orch = platform::orchestration::api;
using Counts = std::map<std::string, std::int64_t>;

using ifrNodes = testing::FixedNodes;
using testing::ProxyNode;

// A proxy answering with what the test queued; it records every push.
class ifrProxy final : public SyncClient {
 public:
  std::vector<::SyncIFRLimitStateRequest> pushes;
  ::SyncIFRLimitStateResponse next;
  bool fail = false;
  Result<::SyncIFRLimitStateResponse> SyncIFRLimitState(std::chrono::system_clock::time_point,
                                                        const ::SyncIFRLimitStateRequest& req) override {
    // Recorded before the failure check, so a call that is made to fail still counts as a push.
    pushes.push_back(req);
    if (fail) return platform::core::Failf("connection refused");
    // A queued answer is given out once. Without the Clear, the same changes would be reported,
    // and so counted, again on every later pass.
    auto out = next;
    next.Clear();
    return out;
  }
};

// Keeps the records in a public vector so that a test can plant a duplicate. GetConfigs ignores
// the filter and returns whatever is there.
class ifrRecords final : public ConfigStore {
 public:
  std::vector<cluster::api::Config> records;
  int saves = 0;
  Result<std::vector<cluster::api::Config>> GetConfigs(const Context&, const cluster::ConfigFilter&) override {
    return records;
  }
  Result<std::string> UpsertConfig(const Context&, const cluster::Annotation& a, std::string data) override {
    // With no record or one, the clear below makes inserting and replacing the same step; with two
    // there is no telling which one to replace.
    if (records.size() > 1)
      return platform::core::Failf("{} configs found with the given annotation. Cannot upsert", records.size());
    records.clear();
    cluster::api::Config c;
    c.set_id(a.ResolveName());
    c.mutable_spec()->set_data(data);
    records.push_back(c);
    ++saves;
    return c.id();
  }
};

// Each entry becomes a middleware that carries only an in-flight limit: {{"a", 2}} gives one
// middleware "a" with Amount 2.
config::dynamic::Configuration ifrLimits(std::map<std::string, std::int64_t> limits) {
  config::dynamic::Configuration cfg;
  cfg.HTTP = dyn::HTTPConfiguration{};
  for (auto& [name, amount] : limits) {
    dyn::Middleware mw;
    mw.Plugin = dyn::Plugin{};
    mw.Plugin->InFlightReq = dyn::DistributedInFlightReq{.Amount = amount};
    cfg.HTTP->Middlewares.Items()[name] = mw;
  }
  return cfg;
}

// Looks up with find because the state is const. An unknown node or middleware gives an empty map,
// so an empty result does not tell a missing entry from one without requests.
Counts ifrCounts(const State& s, const std::string& node, const std::string& mw) {
  Counts out;
  auto n = s.PerNodeID.find(node);
  if (n == s.PerNodeID.end()) return out;
  auto m = n->second.find(mw);
  if (m == n->second.end()) return out;
  for (const auto& [k, v] : m->second.in_flight_requests()) out[k] = v;
  return out;
}

// Sets the change of a source rather than adding to it, so queuing the same source twice before a
// pass keeps the second number. The out-of-sync flag belongs to the whole answer, and the last
// call decides it.
void ifrChange(ifrProxy& p, const std::string& mw, Counts changes, bool out_of_sync = false) {
  for (auto& [source, n] : changes) (*(*p.next.mutable_changes())[mw].mutable_by_sources())[source] = n;
  p.next.set_out_of_sync(out_of_sync);
}

// The reconciler holds pointers to the members declared before it, and the peers' build function
// captures this, so a fixture has to stay where it was built.
struct ifrFixture {
  DynamicConfiguration dyn;
  ifrNodes nodes;
  std::map<std::string, std::shared_ptr<ifrProxy>> proxies;
  Peers peers{[this](const orch::Node& n) -> Result<std::shared_ptr<SyncClient>> {
                // Erasing a node from proxies is how a test makes it unreachable, while the node
                // itself stays listed.
                auto it = proxies.find(n.id());
                if (it == proxies.end()) return platform::core::Failf("node has no reachable IP address");
                return std::shared_ptr<SyncClient>(it->second);
              },
              engine::log::Logger::New()};
  Reconciler reconciler{&nodes, &peers, &dyn, engine::log::Logger::New()};

  explicit ifrFixture(std::vector<std::string> ids) {
    for (auto& id : ids) {
      nodes.nodes.push_back(ProxyNode(id));
      proxies[id] = std::make_shared<ifrProxy>();
    }
    dyn.Update(ifrLimits({{"a", 2}}));
  }
};

TEST(InFlightReconcile, MergesTheProxiesChanges) {
  struct pass {
    std::map<std::string, Counts> changes;  // per node, changes of middleware "a"
    std::map<std::string, Counts> want;     // per node, counts of "a" after the pass
  };
  struct Case {
    const char* name;
    std::vector<pass> passes;
  };
  // Changes are differences, not totals: 2, then +1 makes 3, then -3 makes 0. The whole map is
  // compared, so an entry left behind with the value 0 would fail the case.
  std::vector<Case> cases = {
      {"count back to zero loses its entry",
       {{{{"p1", {{"h", 2}}}}, {{"p1", {{"h", 2}}}}},
        {{{"p1", {{"h", 1}}}}, {{"p1", {{"h", 3}}}}},
        {{{"p1", {{"h", -3}}}}, {{"p1", {}}}}}},
      {"counts never go below zero", {{{{"p1", {{"h", -2}}}}, {{"p1", {}}}}}},
      {"nodes are kept apart", {{{{"p1", {{"h", 2}}}, {"p2", {{"h", 3}}}}, {{"p1", {{"h", 2}}}, {"p2", {{"h", 3}}}}}}},
  };
  for (const auto& c : cases) {
    // Both nodes are listed in every case, even where only p1 reports; a fresh fixture keeps the
    // cases from sharing counts.
    ifrFixture f({"p1", "p2"});
    State s;
    int i = 0;
    for (const auto& p : c.passes) {
      for (const auto& [node, ch] : p.changes) ifrChange(*f.proxies[node], "a", ch);
      auto next = f.reconciler.Reconcile(Context(), s);
      ASSERT_TRUE(next.has_value()) << c.name;
      s = std::move(*next);
      for (const auto& [node, want] : p.want) EXPECT_EQ(ifrCounts(s, node, "a"), want) << c.name << " pass " << i;
      ++i;
    }
    // The version starts at 0 and grows by one per pass, so the three passes of the first case end
    // at 3.
    EXPECT_EQ(s.Version, static_cast<std::int64_t>(c.passes.size())) << c.name;
  }
}

TEST(InFlightReconcile, PushesTotalsOverAllReadyProxies) {
  ifrFixture f({"p1", "p2"});
  State s;
  s.Version = 4;
  (*s.PerNodeID["p1"]["a"].mutable_in_flight_requests())["h"] = 2;
  (*s.PerNodeID["p2"]["a"].mutable_in_flight_requests())["h"] = 3;
  (*s.PerNodeID["gone"]["a"].mutable_in_flight_requests())["h"] = 7;
  // The expected total is 2 + 3 = 5; counting the 7 of the unlisted node too would give 12. The
  // push carries the version the pass started from, 4, while the returned state moves on to 5.
  auto next = f.reconciler.Reconcile(Context(), s);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(f.proxies["p1"]->pushes.size(), 1u);
  const auto& push = f.proxies["p1"]->pushes[0];
  EXPECT_EQ(push.version(), 4);
  EXPECT_EQ(push.state().at("a").in_flight_requests().at("h"), 5);  // the node not listed is forgotten
  EXPECT_EQ(push.state().at("a").max_in_flight_requests(), 2);
  EXPECT_EQ(next->Version, 5);
  EXPECT_FALSE(next->PerNodeID.contains("gone"));
}

TEST(InFlightReconcile, OutOfSyncProxyKeepsItsRequestsInFlight) {
  ifrFixture f({"p1"});
  State s;
  (*s.PerNodeID["p1"]["a"].mutable_in_flight_requests())["h"] = 2;
  // The proxy reset and reports the one request it still serves.
  ifrChange(*f.proxies["p1"], "a", {{"k", 1}}, /*out_of_sync=*/true);
  // An out-of-sync report replaces the node's counts instead of being added to them. Added as a
  // difference, it would leave h at 2 beside k at 1.
  auto next = f.reconciler.Reconcile(Context(), s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ifrCounts(*next, "p1", "a"), (Counts{{"k", 1}}));
  // The limit comes from the configuration, so it must still be there after the counts were
  // replaced.
  EXPECT_EQ(next->PerNodeID.at("p1").at("a").max_in_flight_requests(), 2);
}

TEST(InFlightReconcile, UnreachableProxyIsSkippedForThePass) {
  ifrFixture f({"p1", "p2"});
  f.proxies.erase("p2");  // no client can be built for it
  ifrChange(*f.proxies["p1"], "a", {{"h", 1}});
  auto next = f.reconciler.Reconcile(Context(), State{});
  // One unreachable node must not fail the pass, or the changes already taken from the others
  // would be lost with it.
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ifrCounts(*next, "p1", "a"), (Counts{{"h", 1}}));

  // A call that fails only loses that proxy's answer.
  f.proxies["p1"]->fail = true;
  // Nothing is queued any more, so the count of 1 can only come from the state handed in.
  auto after = f.reconciler.Reconcile(Context(), *next);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(ifrCounts(*after, "p1", "a"), (Counts{{"h", 1}}));
}

TEST(InFlightReconcile, LimitsFollowTheConfiguration) {
  ifrFixture f({"p1"});
  f.dyn.Update(ifrLimits({{"a", 2}, {"b", 5}}));
  auto first = f.reconciler.Reconcile(Context(), State{});
  ASSERT_TRUE(first.has_value());
  // Neither middleware has a request yet; both are in the state because they are configured.
  EXPECT_EQ(first->PerNodeID.at("p1").size(), 2u);
  // The update replaces the whole configuration, so "a" is gone from it and its entry must leave
  // the node's state.
  f.dyn.Update(ifrLimits({{"b", 5}}));
  auto second = f.reconciler.Reconcile(Context(), *first);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->PerNodeID.at("p1").size(), 1u);
  EXPECT_EQ(second->PerNodeID.at("p1").at("b").max_in_flight_requests(), 5);
}

// A proxy with a real estimate whose answers can be lost after it handed over its changes,
// as when the controller's call times out.
class ifrEstimatingProxy final : public SyncClient {
 public:
  api::StateEstimator estimator;
  bool loseAnswer = false;
  Result<::SyncIFRLimitStateResponse> SyncIFRLimitState(std::chrono::system_clock::time_point,
                                                        const ::SyncIFRLimitStateRequest& req) override {
    // Has to run before the loseAnswer check. The other way round, the estimator would keep its
    // changes and simply hand them over in the next pass, and nothing would be lost.
    auto resp = api::AnswerSyncIFRLimitState(estimator, req);
    if (loseAnswer) return platform::core::Failf("rpc error: code = 4 desc = Deadline Exceeded");
    return resp;
  }
};

TEST(InFlightReconcile, AnAnswerLostAfterTheProxyHandedOverItsChangesLeavesNoCountBehind) {
  DynamicConfiguration dyn;
  dyn.Update(ifrLimits({{"a", 2}}));
  ifrNodes nodes;
  nodes.nodes.push_back(ProxyNode("p1"));
  auto proxy = std::make_shared<ifrEstimatingProxy>();
  Peers peers(
      [&](const orch::Node&) -> Result<std::shared_ptr<SyncClient>> { return std::shared_ptr<SyncClient>(proxy); },
      engine::log::Logger::New());
  Reconciler reconciler(&nodes, &peers, &dyn, engine::log::Logger::New());
  // A failed pass is recorded and gives an empty state, so the test goes on without reading a
  // missing result.
  auto pass = [&](State s) {
    auto next = reconciler.Reconcile(Context(), std::move(s));
    EXPECT_TRUE(next.has_value());
    return next ? *next : State{};
  };

  State s = pass(pass(State{}));  // the proxy knows the limit
  ASSERT_EQ(proxy->estimator.Acquire("a", "h"), api::AcquireOutcome::kOK);
  s = pass(s);
  EXPECT_EQ(ifrCounts(s, "p1", "a"), (Counts{{"h", 1}}));

  // The release travels in an answer that never arrives.
  proxy->estimator.Release("a", "h");
  proxy->loseAnswer = true;
  s = pass(s);
  proxy->loseAnswer = false;
  EXPECT_EQ(ifrCounts(s, "p1", "a"), (Counts{{"h", 1}})) << "nothing heard from the proxy yet";

  // The next call makes the proxy report all it has in flight: nothing.
  s = pass(s);
  EXPECT_EQ(ifrCounts(s, "p1", "a"), Counts{});
  // One more pass with nothing new checks that the count stays gone.
  s = pass(s);
  EXPECT_EQ(ifrCounts(s, "p1", "a"), Counts{});
  // Both acquires must succeed: with the released request still counted, 1 + 2 would be over the
  // limit of 2.
  EXPECT_EQ(proxy->estimator.Acquire("a", "h"), api::AcquireOutcome::kOK);
  EXPECT_EQ(proxy->estimator.Acquire("a", "h"), api::AcquireOutcome::kOK) << "the limit of 2 is free again";
}

TEST(InFlightStore, RecordRoundTripsAndMustBeUnique) {
  ifrRecords records;
  Store store(&records);
  // A missing record reads as an empty state of version 0, not as an error, so a first run needs
  // no setup.
  auto empty = store.IFRLimitState(Context());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Version, 0);
  EXPECT_TRUE(empty->PerNodeID.empty());

  State s;
  s.Version = 3;
  (*s.PerNodeID["p1"]["a"].mutable_in_flight_requests())["h"] = 2;
  // The subscript alone creates the entry. A middleware without requests must be written too, as
  // an empty map.
  s.PerNodeID["p1"]["b"];
  ASSERT_TRUE(store.SaveIFRLimitState(Context(), s).has_value());
  ASSERT_EQ(records.records.size(), 1u);
  EXPECT_EQ(records.records[0].id().rfind("ombrix-inflightreq-state-", 0), 0u);
  // The text is compared exactly because it is the stored form; a renamed field would show up
  // here.
  EXPECT_EQ(records.records[0].spec().data(),
            R"({"Version":3,"PerNodeID":{"p1":{"a":{"in_flight_requests":{"h":2}},"b":{"in_flight_requests":{}}}}})");
  auto loaded = store.IFRLimitState(Context());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Version, 3);
  EXPECT_EQ(ifrCounts(*loaded, "p1", "a"), (Counts{{"h", 2}}));

  // Planted directly, since UpsertConfig would replace the record instead of adding a second one.
  records.records.push_back(records.records[0]);
  auto twice = store.IFRLimitState(Context());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().What(), "in-flight request limit state configuration is not unique");
}

TEST(InFlightManage, NoLimitNoRecord) {
  DynamicConfiguration dyn;
  ifrNodes nodes;
  ifrRecords records;
  // At a tick of 20 ms, 250 ms leaves room for about 12 ticks, so finding no save is not just a
  // matter of too little time.
  auto [ctx, cancel] = platform::core::WithTimeout(Context(), std::chrono::milliseconds(250));
  ManageIFR(ctx, &dyn, &records, &nodes, engine::log::Logger::New(), {.tick = std::chrono::milliseconds(20)});
  cancel();
  EXPECT_EQ(records.saves, 0);

  // The same store is used again and is still empty, so this run also starts without a record.
  dyn.Update(ifrLimits({{"a", 1}}));
  nodes.nodes.push_back(ProxyNode("p1"));
  auto proxy = std::make_shared<ifrProxy>();
  auto [ctx2, cancel2] = platform::core::WithTimeout(Context(), std::chrono::milliseconds(250));
  ManageIFR(
      ctx2, &dyn, &records, &nodes, engine::log::Logger::New(),
      {.tick = std::chrono::milliseconds(20), .build = [&](const orch::Node&) -> Result<std::shared_ptr<SyncClient>> {
         return std::shared_ptr<SyncClient>(proxy);
       }});
  cancel2();
  // More than one save shows that the loop repeats and does not stop after its first pass.
  EXPECT_GT(records.saves, 1);
  ASSERT_FALSE(proxy->pushes.empty());
  // The first push has version 0 because nothing was stored; the second has 1, which shows that
  // each pass builds on the result of the one before.
  EXPECT_EQ(proxy->pushes[0].version(), 0);
  EXPECT_EQ(proxy->pushes[1].version(), 1);
}

}  // namespace
}  // namespace ombrix::distributed::inflightreq
