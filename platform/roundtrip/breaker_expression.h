// The circuit breaker's trip condition, compiled from its configured expression:
//
//   NetworkErrorRatio() > 0.30
//   ResponseCodeRatio(500, 600, 0, 600) > 0.25
//   LatencyAtQuantileMS(50.0) > 100
//
// NetworkErrorRatio and ResponseCodeRatio give decimals and compare with decimal literals;
// LatencyAtQuantileMS takes a decimal percentage and gives whole milliseconds.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/result.h"
#include "platform/predicate/predicate.h"

namespace platform::roundtrip {

// The statistics the condition reads.
class BreakerMetrics {
 public:
  virtual ~BreakerMetrics() = default;
  // Share of answers with status 502 or 504 among all answers of the last ten seconds.
  virtual double NetworkErrorRatio() const = 0;
  // Answers with a <= status < b divided by answers with c <= status < d; 0 when none of the
  // latter.
  virtual double ResponseCodeRatio(int64_t a, int64_t b, int64_t c, int64_t d) const = 0;
  // Whole milliseconds that `quantile` percent of the answers of the last minute did not
  // exceed.
  virtual int64_t LatencyAtQuantileMS(double quantile) const = 0;
};

class BreakerCondition {
 public:
  // Fails with the parser's error for an expression of another form.
  static core::Result<BreakerCondition> Parse(std::string_view expression);
  bool Holds(const BreakerMetrics& metrics) const;

 private:
  explicit BreakerCondition(predicate::Predicate p) : p_(std::move(p)) {}
  predicate::Predicate p_;
};

}  // namespace platform::roundtrip
