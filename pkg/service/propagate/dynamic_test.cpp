/*
 * Drives DynamicApplier against an in-memory chunk store and scheduler and checks which records
 * survive each outcome. The scheduler's flags make scheduling, waiting or reading the service
 * fail, and the store shows what is left. Since clean-up runs on a detached thread, the record
 * checks poll instead of looking once. The memory log sink is the only place where failures can be
 * seen, because Apply returns nothing.
 */
#include "pkg/service/propagate/dynamic.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "engine/pkg/log/logger.h"
#include "pkg/service/propagate/specs.h"

namespace ombrix::service::propagate {
namespace {

using namespace std::chrono_literals;
using ::engine::config::dynamic::Configuration;

// Chunk records in memory.
class applierChunkStore final : public config::chunker::Store {
 public:
  // Ids count up from chunk-1 and are not reused, so a record that was removed can't be mistaken
  // for a later one. The lock is needed because clean-up threads erase while the test thread
  // creates or lists.
  Result<std::string> CreateConfig(const Context&, const cluster::Annotation&, std::string data) override {
    std::lock_guard lock(mu);
    std::string id = "chunk-" + std::to_string(++n);
    records[id] = std::move(data);
    return id;
  }
  // Removing an id that is not there also succeeds.
  Status RemoveConfigByID(const Context&, const std::string& id) override {
    std::lock_guard lock(mu);
    records.erase(id);
    return platform::core::Ok();
  }
  std::set<std::string> IDs() {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (auto& [id, d] : records) out.insert(id);
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::string> records;
  int n = 0;
};

// One service kept in memory the way the orchestration layer keeps it: a new definition
// moves the current one to the previous one.
class applierScheduler final : public Scheduler {
 public:
  // The current definition must be copied to the previous one before it is overwritten. The first
  // call finds no service, so no previous definition is set, and a failed call returns before it
  // changes anything.
  Status Schedule(const Context&, const api::ServiceSpec& spec) override {
    if (failSchedule) return platform::core::Failf("leader lost");
    if (service) *service->mutable_previous_spec() = service->spec();
    if (!service) service.emplace();
    *service->mutable_spec() = spec;
    return platform::core::Ok();
  }
  Status Unschedule(const Context&, const std::string&) override { return platform::core::Ok(); }
  Result<std::optional<api::Service>> GetService(const Context&, const std::string& name) override {
    EXPECT_EQ(name, "dynamic-ingress");
    if (failGet) return platform::core::Failf("leader lost");
    return service;
  }
  // Answers at once, so the applier's 30 s limit and 1 s poll interval cost the tests no time.
  Status WaitServiceUpdated(const Context&, const std::string&, std::chrono::milliseconds) override {
    if (failWait) return platform::core::Failf("service update timed out: context deadline exceeded");
    return platform::core::Ok();
  }
  std::set<std::string> Referenced() const {
    std::set<std::string> out;
    if (service) {
      for (const auto& r : service->spec().task().configs()) out.insert(r.config_id());
    }
    return out;
  }
  std::optional<api::Service> service;
  bool failSchedule = false;
  bool failWait = false;
  bool failGet = false;
};

// The number ends up in the router name, so each update carries different content.
Configuration applierConfig(int n) {
  Configuration c;
  c.HTTP.emplace().Routers["r" + std::to_string(n)] = ::engine::config::dynamic::Router{.Service = "s"};
  return c;
}

// Polls every 10 ms for about 2 s and then checks one last time, so a condition that turns true
// during the final sleep still counts.
bool applierEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// Each configuration fits one chunk, so update n creates chunk-n. The records left after the five
// steps are {1}, {2}, {2, 3}, {2, 3} and {5}: the third step keeps chunk-2 because its wait
// failed, chunk-4 goes at once because its scheduling failed, and the fifth removes both 2 and 3.
TEST(DynamicApplierTest, OnlyTheRecordsOfTheRunningUpdateRemain) {
  auto store = std::make_shared<applierChunkStore>();
  auto sched = std::make_shared<applierScheduler>();
  auto sink = std::make_shared<::engine::log::MemorySink>();
  DynamicApplier applier(config::chunker::Chunker(store, config::chunker::kChunkSize), sched, "ingress",
                         ::engine::log::Logger::New({.sink = sink}));

  // Each step: what the scheduler does, then which records must remain.
  struct Step {
    std::string name;
    bool failSchedule, failWait;
    std::function<std::set<std::string>()> remaining;
  };
  // Written by the third step and read by the fourth, so those two steps must stay in this order.
  std::set<std::string> kept_after_timeout;
  const Step steps[] = {
      {"first update creates the service and removes nothing", false, false, [&] { return sched->Referenced(); }},
      {"second removes the first's records", false, false, [&] { return sched->Referenced(); }},
      {"an update that did not complete keeps the previous records for proxies not yet switched", false, true,
       [&] {
         auto want = sched->Referenced();
         for (const auto& r : sched->service->previous_spec().task().configs()) want.insert(r.config_id());
         kept_after_timeout = want;
         return want;
       }},
      {"a failed scheduling removes the records nobody references", true, false, [&] { return kept_after_timeout; }},
      {"the next completed update removes everything older", false, false, [&] { return sched->Referenced(); }},
  };
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    sched->failSchedule = s.failSchedule;
    sched->failWait = s.failWait;
    applier.Apply(Context(), applierConfig(++n));
    // Evaluated after Apply, since the expected set is read from the definitions the scheduler
    // holds by then.
    const auto want = s.remaining();
    EXPECT_TRUE(applierEventually([&] { return store->IDs() == want; }))
        << "records: " << store->IDs().size() << ", want " << want.size();
  }
  bool size_line = false, wait_line = false, schedule_line = false;
  for (const auto& line : sink->Lines()) {
    // Looks for the count of 1 as well, which backs up the one-chunk-per-update numbering above.
    size_line |= line.find("chunked dynamic payload: ") != std::string::npos &&
                 line.find(" bytes, 1 chunks") != std::string::npos;
    wait_line |= line.find("error while waiting for dynamic propagation service to complete") != std::string::npos;
    schedule_line |= line.find("Unable to schedule dynamic update") != std::string::npos;
  }
  EXPECT_TRUE(size_line);
  EXPECT_TRUE(wait_line);
  EXPECT_TRUE(schedule_line);
}

// A wait that failed is logged whatever the clean-up finds afterwards.
TEST(DynamicApplierTest, AFailedWaitIsAlwaysLogged) {
  // Covers the ways Apply can end after a failed wait: no previous definition, an unreadable
  // service, and previous records put aside for later.
  struct Case {
    std::string name;
    int earlierUpdates;  // completed before the one whose wait fails
    bool failGet;
    std::vector<std::string> logged;
  };
  const std::string waitLine = "error while waiting for dynamic propagation service to complete";
  for (const auto& c : std::vector<Case>{
           {"the first update: no previous definition", 0, false, {waitLine}},
           {"the service cannot be read afterwards", 1, true, {waitLine, "unable to get dynamic propagation service"}},
           {"a later update", 1, false, {waitLine}},
       }) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<applierChunkStore>();
    auto sched = std::make_shared<applierScheduler>();
    auto sink = std::make_shared<::engine::log::MemorySink>();
    DynamicApplier applier(config::chunker::Chunker(store, config::chunker::kChunkSize), sched, "ingress",
                           ::engine::log::Logger::New({.sink = sink}));
    // These run before the failure flags are set, so they complete and leave a definition that the
    // failing update turns into the previous one.
    for (int i = 0; i < c.earlierUpdates; ++i) applier.Apply(Context(), applierConfig(i));
    sched->failWait = true;
    sched->failGet = c.failGet;
    applier.Apply(Context(), applierConfig(100));
    for (const auto& text : c.logged) {
      bool found = false;
      for (const auto& line : sink->Lines()) found |= line.find(text) != std::string::npos;
      EXPECT_TRUE(found) << text;
    }
  }
}

TEST(DynamicApplierTest, SpecificationsAlwaysDiffer) {
  config::chunker::References refs(1);
  refs[0].set_config_id("chunk-1");
  auto a = NewDynamicSpec(refs, "ingress");
  auto b = NewDynamicSpec(refs, "ingress");
  EXPECT_EQ(a.annotations().name(), "dynamic-ingress");
  EXPECT_EQ(a.task().generic().kind(), "dynamic");
  EXPECT_EQ(a.task().restart().condition(), api::RestartPolicy::ON_FAILURE);
  EXPECT_EQ(a.task().placement().constraints(0), "engine.labels.role==ingress");
  // Both definitions get the same references and role, so the generated payload is what has to set
  // them apart.
  EXPECT_NE(a.task().generic().payload().value(), b.task().generic().payload().value());
}

}  // namespace
}  // namespace ombrix::service::propagate
