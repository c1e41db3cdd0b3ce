/*
 * Drives the estimator through pushes, acquires and releases, then compares its estimate, its
 * pending changes and its local counts with expected maps. The helpers build a push and flatten
 * the protobuf maps of one subject into ordinary maps that can be compared directly. Most tests
 * work on subject "a", and each starts from a new estimator, whose version is 0 and which knows no
 * subject until the first push. One test also swaps the logger to read the warning text.
 */
#include "pkg/distributed/api/estimator.h"

#include <gtest/gtest.h>

#include "engine/pkg/log/log.h"

namespace ombrix::distributed::api {
namespace {

StateMap estimatorPush(std::int64_t limit, std::map<std::string, std::int64_t> counts, const std::string& name = "a") {
  StateMap out;
  // Creates the subject even when counts is empty, so it is known and has a limit but no sources.
  out[name].set_max_in_flight_requests(limit);
  for (auto& [source, n] : counts) (*out[name].mutable_in_flight_requests())[source] = n;
  return out;
}

// An unknown subject and one without counts both give an empty map, so this cannot tell them
// apart; Acquire's kNoSubject can.
std::map<std::string, std::int64_t> estimatorCounts(const StateMap& state, const std::string& name = "a") {
  std::map<std::string, std::int64_t> out;
  auto it = state.find(name);
  if (it == state.end()) return out;
  for (const auto& [k, v] : it->second.in_flight_requests()) out[k] = v;
  return out;
}

// Entries whose changes cancel out are kept, so {"h", 0} differs from no recorded change at all.
std::map<std::string, std::int64_t> estimatorChanges(const ChangesMap& changes, const std::string& name = "a") {
  std::map<std::string, std::int64_t> out;
  auto it = changes.find(name);
  if (it == changes.end()) return out;
  for (const auto& [k, v] : it->second.by_sources()) out[k] = v;
  return out;
}

TEST(StateEstimator, BeforeAnyPushEverySubjectIsUnknown) {
  StateEstimator est;
  EXPECT_EQ(est.Acquire("a", "h"), AcquireOutcome::kNoSubject);
  // Stops at the local tally, which holds nothing for "a", so no change is recorded.
  est.Release("a", "h");
  EXPECT_TRUE(est.Diffs().empty());
}

TEST(StateEstimator, AcquireCountsAgainstPushedTotals) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::map<std::string, std::int64_t> pushed;
    std::string source;
    AcquireOutcome want;
    std::map<std::string, std::int64_t> estimate;
  };
  // With limit 0 the missing count of 0 already reaches the limit. A pushed -1 is below limit 1,
  // and acquiring raises it to 0, not 1.
  std::vector<Case> cases = {
      {"source at its limit", 2, {{"h", 2}}, "h", AcquireOutcome::kLimitReached, {{"h", 2}}},
      {"other source has room", 2, {{"h", 2}}, "k", AcquireOutcome::kOK, {{"h", 2}, {"k", 1}}},
      {"limit zero refuses all", 0, {}, "h", AcquireOutcome::kLimitReached, {}},
      {"negative total leaves room", 1, {{"h", -1}}, "h", AcquireOutcome::kOK, {{"h", 0}}},
  };
  for (const auto& c : cases) {
    StateEstimator est;
    // Nothing is pending in a new estimator, so the pushed counts are stored as they are, the -1
    // included.
    est.Sync(estimatorPush(c.limit, c.pushed), 1);
    EXPECT_EQ(est.Acquire("a", c.source), c.want) << c.name;
    EXPECT_EQ(estimatorCounts(est.Estimation()), c.estimate) << c.name;
  }
}

TEST(StateEstimator, SyncFoldsAndReturnsLocalChanges) {
  StateEstimator est;
  est.Sync(estimatorPush(2, {{"h", 2}}), 1);
  ASSERT_EQ(est.Acquire("a", "k"), AcquireOutcome::kOK);
  EXPECT_EQ(estimatorChanges(est.Diffs()), (std::map<std::string, std::int64_t>{{"k", 1}}));

  // This push does not contain "k" yet. Folding the pending +1 into it keeps the request counted,
  // and the same +1 is handed back for reporting.
  auto changes = est.Sync(estimatorPush(2, {{"h", 2}}), 2);
  EXPECT_EQ(estimatorChanges(changes), (std::map<std::string, std::int64_t>{{"k", 1}}));
  EXPECT_EQ(estimatorCounts(est.Estimation()), (std::map<std::string, std::int64_t>{{"h", 2}, {"k", 1}}));
  EXPECT_TRUE(est.Diffs().empty());
  EXPECT_EQ(est.Version(), 2);

  // A release alone keeps the zero entry until the next fold drops it.
  est.Release("a", "k");
  EXPECT_EQ(estimatorCounts(est.Estimation()), (std::map<std::string, std::int64_t>{{"h", 2}, {"k", 0}}));
  // The push now counts "k" as 1, and the release still pending takes it to 0, which removes the
  // entry.
  est.Sync(estimatorPush(2, {{"h", 2}, {"k", 1}}), 3);
  EXPECT_EQ(estimatorCounts(est.Estimation()), (std::map<std::string, std::int64_t>{{"h", 2}}));
}

TEST(StateEstimator, CountsNeverGoBelowZero) {
  StateEstimator est;
  est.Sync(estimatorPush(5, {}), 1);
  // Releases without a matching acquire change nothing.
  est.Release("a", "h");
  est.Release("a", "h");
  EXPECT_TRUE(est.Diffs().empty());
  ASSERT_EQ(est.Acquire("a", "h"), AcquireOutcome::kOK);
  // The first release cancels the acquire, +1 and -1 leaving a change of 0. The second finds no
  // local request and must not make it -1.
  est.Release("a", "h");
  est.Release("a", "h");
  EXPECT_EQ(estimatorChanges(est.Diffs()), (std::map<std::string, std::int64_t>{{"h", 0}}));
  EXPECT_EQ(estimatorCounts(est.Estimation()), (std::map<std::string, std::int64_t>{{"h", 0}}));
}

TEST(StateEstimator, ReleaseOnASubjectWithoutCountsIsIgnoredWithAWarning) {
  auto saved = engine::log::WithoutContext();
  auto sink = std::make_shared<engine::log::MemorySink>();
  // The sink collects the log lines for the last check; timestamps are off so that the whole line
  // can be compared.
  engine::log::SetLogger(engine::log::Logger::New({.sink = sink, .timestamps = false}));
  StateEstimator est;
  est.Sync(estimatorPush(5, {}), 1);
  ASSERT_EQ(est.Acquire("a", "h"), AcquireOutcome::kOK);
  // The next push brings the source back to no count at all.
  est.Sync(estimatorPush(5, {{"h", -1}}), 2);
  ASSERT_TRUE(estimatorCounts(est.Estimation()).empty());
  est.Release("a", "h");
  engine::log::SetLogger(saved);
  EXPECT_TRUE(est.Diffs().empty());
  EXPECT_TRUE(estimatorCounts(est.Estimation()).empty());
  EXPECT_TRUE(est.LocalCounts().empty()) << "the request has ended all the same";
  EXPECT_EQ(sink->Lines(),
            std::vector<std::string>{"level=warning msg=\"Received a in-flight request release for subject \\\"a\\\" "
                                     "without active in-flight request on it, ignoring...\"\n"});
}

TEST(StateEstimator, OutOfSyncOnlyWhenMoreThanOneAhead) {
  StateEstimator est;
  est.Sync(estimatorPush(1, {}), 5);
  struct Case {
    std::int64_t version;
    // The held version is 5, so 6 is the next in turn and 7 the first that skips one. A restart at
    // 0 does not count as out of sync.
    bool want;
  } cases[] = {{4, false}, {5, false}, {6, false}, {7, true}, {0, false}};
  for (const auto& c : cases) EXPECT_EQ(est.IsOutOfSync(c.version), c.want) << c.version;
}

TEST(StateEstimator, ResetKeepsRequestsStillInFlight) {
  StateEstimator est;
  est.Sync(estimatorPush(3, {}), 1);
  ASSERT_EQ(est.Acquire("a", "k"), AcquireOutcome::kOK);
  // The empty push would forget "k", but the pending +1 is folded in before it is dropped. The
  // local count of 1 stays, as a reset does not touch it.
  est.Reset(estimatorPush(3, {}), 4);
  EXPECT_EQ(estimatorCounts(est.Estimation()), (std::map<std::string, std::int64_t>{{"k", 1}}));
  EXPECT_TRUE(est.Diffs().empty());
  EXPECT_EQ(estimatorChanges(est.LocalCounts()), (std::map<std::string, std::int64_t>{{"k", 1}}));
  // The request ends after the reset: its release is still counted.
  est.Release("a", "k");
  EXPECT_EQ(estimatorChanges(est.Diffs()), (std::map<std::string, std::int64_t>{{"k", -1}}));
  EXPECT_TRUE(est.LocalCounts().empty());
}

TEST(StateEstimator, SubjectsThatStopBeingPushedVanish) {
  StateEstimator est;
  est.Sync(estimatorPush(1, {}), 1);
  // This push names only "b". The estimate is replaced rather than merged, so "a" becomes unknown
  // instead of keeping its old limit.
  est.Sync(estimatorPush(1, {}, "b"), 2);
  EXPECT_EQ(est.Acquire("a", "h"), AcquireOutcome::kNoSubject);
  EXPECT_EQ(est.Acquire("b", "h"), AcquireOutcome::kOK);
}

}  // namespace
}  // namespace ombrix::distributed::api
