// The buffering handler's retry condition, compiled from its configured expression:
//
//   IsNetworkError() && Attempts() <= 2
//   RequestMethod() == "GET" && ResponseCode() == 503
//
// It is evaluated after each attempt with that attempt's method, status and number.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/result.h"
#include "platform/predicate/predicate.h"

namespace platform::roundtrip {

struct RetryAttempt {
  std::string_view method;
  int64_t response_code = 0;
  int64_t attempts = 1;  // the attempt just made, 1 for the first
};

class RetryCondition {
 public:
  // Fails with the parser's error for an expression of another form.
  static core::Result<RetryCondition> Parse(std::string_view expression);
  bool Holds(const RetryAttempt& attempt) const;

 private:
  explicit RetryCondition(predicate::Predicate p) : p_(std::move(p)) {}
  predicate::Predicate p_;
};

}  // namespace platform::roundtrip
