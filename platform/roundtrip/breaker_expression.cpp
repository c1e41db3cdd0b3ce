/*
 * Connects the predicate language to the breaker's statistics. Parse compiles the expression
 * against a table of function signatures, and Holds evaluates the result, with MetricsEnv turning
 * function indexes back into BreakerMetrics calls.
 */
#include "platform/roundtrip/breaker_expression.h"

#include <vector>

namespace platform::roundtrip {

using predicate::Kind;
using predicate::Value;

namespace {

// The values index the table in Functions(), so both must keep the same order; a new function
// needs an entry in each and a case in Call.
enum BreakerFn : std::size_t { kNetworkErrorRatio, kResponseCodeRatio, kLatencyAtQuantileMS };

const std::vector<predicate::FunctionSpec>& Functions() {
  static const std::vector<predicate::FunctionSpec> fns = {
      {"NetworkErrorRatio", {}, Kind::kFloat},
      {"ResponseCodeRatio", {Kind::kInt, Kind::kInt, Kind::kInt, Kind::kInt}, Kind::kFloat},
      {"LatencyAtQuantileMS", {Kind::kFloat}, Kind::kInt},
  };
  return fns;
}

class MetricsEnv final : public predicate::Env {
 public:
  explicit MetricsEnv(const BreakerMetrics& m) : m_(m) {}
  // The std::get types repeat the argument kinds in the table and throw on a mismatch. The C++
  // type returned picks the alternative in Value, so it must agree with the declared result kind.
  Value Call(std::size_t fn, std::span<const Value> args) const override {
    switch (fn) {
      case kNetworkErrorRatio:
        return m_.NetworkErrorRatio();
      case kResponseCodeRatio:
        return m_.ResponseCodeRatio(std::get<int64_t>(args[0]), std::get<int64_t>(args[1]), std::get<int64_t>(args[2]),
                                    std::get<int64_t>(args[3]));
      case kLatencyAtQuantileMS:
        return m_.LatencyAtQuantileMS(std::get<double>(args[0]));
    }
    return false;
  }

 private:
  const BreakerMetrics& m_;
};

}  // namespace

core::Result<BreakerCondition> BreakerCondition::Parse(std::string_view expression) {
  auto p = predicate::Compile(expression, Functions());
  if (!p) return core::Failure(p.error());
  return BreakerCondition(std::move(*p));
}

bool BreakerCondition::Holds(const BreakerMetrics& metrics) const { return p_.Eval(MetricsEnv(metrics)); }

}  // namespace platform::roundtrip
