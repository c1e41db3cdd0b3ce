#include "platform/core/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <vector>

namespace platform::core {
namespace {

TEST(LoopCpus, OneCpuEachWhenTheyMatch) {
  struct Case {
    std::vector<int> allowed;
    std::size_t loops;
    std::vector<int> want;
  };
  for (const auto& c : std::vector<Case>{
           {{2, 3}, 2, {2, 3}},
           {{4, 9, 11}, 3, {4, 9, 11}},
           {{7}, 1, {7}},
           // Fewer CPUs than loops: two loops would share one.
           {{5}, 2, {}},
           {{0, 1, 2}, 4, {}},
           // More: other processes' loops would be bound to the same first CPUs.
           {{0, 1, 2, 3}, 2, {}},
           {{}, 1, {}},
           {{0, 1}, 0, {}},
       }) {
    EXPECT_EQ(LoopCpus(c.allowed, c.loops), c.want) << c.allowed.size() << " CPUs, " << c.loops << " loops";
  }
}

TEST(DefaultDataLoops, OnePerCpuTheProcessMayRunOn) {
  struct Case {
    std::vector<int> allowed;
    unsigned online;
    std::size_t want;
  };
  for (const auto& c : std::vector<Case>{
           // A cpuset of four CPUs on a larger host: four loops, not one per online CPU.
           {{8, 9, 10, 11}, 64, 4},
           {{0, 1, 2, 3, 4, 5, 6, 7}, 8, 8},
           // The kernel did not say: one per online CPU, and at least one.
           {{}, 6, 6},
           {{}, 0, 1},
       }) {
    EXPECT_EQ(DefaultDataLoops(c.allowed, c.online), c.want)
        << c.allowed.size() << " allowed, " << c.online << " online";
  }
}

std::vector<int> ThisThreadsCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs the thread of each data loop may run on, asked from the loop itself.
std::vector<std::vector<int>> LoopThreadsCpus(RuntimeOptions options) {
  Runtime rt(options);
  rt.Start();
  std::vector<std::vector<int>> out;
  for (std::size_t i = 0; i < rt.DataLoopCount(); ++i) {
    std::promise<std::vector<int>> cpus;
    asio::post(rt.DataLoop(i), [&cpus] { cpus.set_value(ThisThreadsCpus()); });
    out.push_back(cpus.get_future().get());
  }
  return out;
}

TEST(Runtime, BindsEachDataLoopToACpuOfItsOwn) {
  const std::vector<int> allowed = ThisThreadsCpus();
  ASSERT_FALSE(allowed.empty());
  const auto bound = LoopThreadsCpus({.data_loops = allowed.size()});
  ASSERT_EQ(bound.size(), allowed.size());
  for (std::size_t i = 0; i < allowed.size(); ++i) EXPECT_EQ(bound[i], std::vector<int>{allowed[i]}) << "loop " << i;
  // By default, one loop per CPU the process may run on, each bound to its own.
  EXPECT_EQ(LoopThreadsCpus({}), bound);
  // Unbound on request, or with more loops than CPUs: each loop keeps every CPU of the process.
  for (const auto& unbound : {LoopThreadsCpus({.data_loops = allowed.size(), .pin_data_loops = false}),
                              LoopThreadsCpus({.data_loops = allowed.size() + 1})}) {
    for (const auto& cpus : unbound) EXPECT_EQ(cpus, allowed);
  }
}

}  // namespace
}  // namespace platform::core
