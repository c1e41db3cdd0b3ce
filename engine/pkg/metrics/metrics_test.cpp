/*
 * Checks the joined registry, the duration scaling and the label completion against in-memory
 * fakes, with no metrics backend involved. The fakes keep raw pointers to storage on the test's
 * stack, and what With() returns writes to that same storage, so an update that has passed through
 * several wrappers can still be read back. Registries are set up by filling single slots of a
 * StandardRegistry and leaving the others null, which also exercises the joining of partly empty
 * members.
 */
#include "engine/pkg/metrics/metrics.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <map>

namespace engine::metrics {
namespace {

using namespace std::chrono_literals;

// Records every update as "name[labels] op value" so fan-out order and labels are visible.
struct Recorder {
  std::vector<std::string> events;
};

class RecCounter final : public Counter {
 public:
  RecCounter(Recorder* r, std::string name, LabelList labels = {})
      : r_(r), name_(std::move(name)), labels_(std::move(labels)) {}
  // Appends to a copy, so the original keeps its own labels while both report to the same
  // recorder.
  std::shared_ptr<Counter> With(const LabelList& labels) const override {
    LabelList l = labels_;
    l.insert(l.end(), labels.begin(), labels.end());
    return std::make_shared<RecCounter>(r_, name_, l);
  }
  void Add(double d) override { r_->events.push_back(name_ + fmt::format("[{}] add {}", fmt::join(labels_, ","), d)); }

 private:
  Recorder* r_;
  std::string name_;
  LabelList labels_;
};

class RecHistogram final : public Histogram {
 public:
  explicit RecHistogram(std::vector<double>* values) : values_(values) {}
  // The labels are dropped; what matters is that derived histograms feed the same vector.
  std::shared_ptr<Histogram> With(const LabelList&) const override { return std::make_shared<RecHistogram>(values_); }
  void Observe(double v) override { values_->push_back(v); }

 private:
  std::vector<double>* values_;
};

TEST(MultiRegistry, VoidRegistryHasEveryMetricAndNoFlags) {
  auto reg = NewVoidRegistry();
  EXPECT_FALSE(reg->IsEpEnabled());
  EXPECT_FALSE(reg->IsSvcEnabled());
  reg->EntryPointReqsCounter()->With({"entrypoint", "web"})->Add(1);
  // These calls have no result to compare: a null slot or a null result from With() would crash
  // the test.
  reg->ServiceOpenConnsGauge()->With({"service", "s"})->Add(-1);
  reg->ServiceReqDurationHistogram()->With({"code", "200"})->ObserveFromStart(Clock::now());
  reg->LastConfigReloadSuccessGauge()->Set(3);
}

TEST(MultiRegistry, FansOutInRegistryOrderAndSetsFlagsFromGroups) {
  Recorder rec;
  auto a = std::make_shared<StandardRegistry>();
  a->entryPointReqsCounter = std::make_shared<RecCounter>(&rec, "a");
  a->serviceReqsTLSCounter = std::make_shared<RecCounter>(&rec, "a-tls");
  auto b = std::make_shared<StandardRegistry>();
  b->epEnabled = true;  // the members' own flags are not consulted
  b->entryPointReqsCounter = std::make_shared<RecCounter>(&rec, "b");
  auto joined = NewMultiRegistry({a, nullptr, b});
  EXPECT_TRUE(joined->IsEpEnabled());
  EXPECT_FALSE(joined->IsSvcEnabled()) << "a TLS counter alone does not switch the service group on";
  joined->EntryPointReqsCounter()->With({"entrypoint", "web"})->With({"code", "200"})->Add(2);
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"a[entrypoint,web,code,200] add 2", "b[entrypoint,web,code,200] add 2"}));

  // Registry a leaves epEnabled false, yet its request counter turns the joined flag on.
  auto tlsOnly = NewMultiRegistry({a});
  EXPECT_TRUE(tlsOnly->IsEpEnabled());
  auto none = std::make_shared<StandardRegistry>();
  none->entryPointReqsTLSCounter = std::make_shared<RecCounter>(&rec, "tls");
  EXPECT_FALSE(NewMultiRegistry({none})->IsEpEnabled());
}

TEST(HistogramWithScale, ScalesElapsedTimeByUnit) {
  struct Case {
    std::chrono::nanoseconds unit;
    Clock::duration ago;
    double atLeast;
    double below;
  };
  // A start 1500 ms ago gives at least 1500 in milliseconds and 1.5 in seconds; the upper bounds
  // leave 600 s for a slow machine. The negative age puts the start 10 s ahead, which must record
  // 0.
  for (const auto& c :
       {Case{1ms, 1500ms, 1500, 1500 + 600000}, Case{1s, 1500ms, 1.5, 1.5 + 600}, Case{1s, -10s, 0, 1e-12}}) {
    std::vector<double> values;
    HistogramWithScale h(std::make_shared<RecHistogram>(&values), c.unit);
    h.ObserveFromStart(Clock::now() - c.ago);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_GE(values[0], c.atLeast);
    EXPECT_LT(values[0], c.below);
  }
  std::vector<double> values;
  HistogramWithScale zero(std::make_shared<RecHistogram>(&values), 0ns);
  zero.ObserveFromStart(Clock::now() - 1s);
  EXPECT_TRUE(values.empty());
  HistogramWithScale ms(std::make_shared<RecHistogram>(&values), 1ms);
  // Observe passes its value through unscaled, so 2 stays 2 whatever the unit.
  ms.With({"code", "200"})->Observe(2);
  EXPECT_EQ(values, std::vector<double>{2});
}

TEST(MultiHistogram, ObservesEveryMember) {
  std::vector<double> a, b;
  MultiHistogram m({NewHistogramWithScale(std::make_shared<RecHistogram>(&a), 1s),
                    NewHistogramWithScale(std::make_shared<RecHistogram>(&b), 1ms)});
  // The members differ in unit, yet both receive the plain 4.
  m.With({"x", "y"})->Observe(4);
  EXPECT_EQ(a, std::vector<double>{4});
  EXPECT_EQ(b, std::vector<double>{4});
}

TEST(Labels, OddListGetsUnknown) {
  EXPECT_EQ(CompleteLabels({"code"}), (LabelList{"code", "unknown"}));
  EXPECT_EQ(CompleteLabels({"a", "b"}), (LabelList{"a", "b"}));
}

}  // namespace
}  // namespace engine::metrics
