/*
 * Connects the general predicate language to a single attempt. Parse compiles the expression
 * against a table of functions, and Holds evaluates it with an environment that answers each
 * function call from the attempt's fields.
 */
#include "platform/roundtrip/retry_expression.h"

#include <string>
#include <vector>

namespace platform::roundtrip {

using predicate::Kind;
using predicate::Value;

namespace {

// These values are the positions in the table below, so both must keep the same order. If two rows
// were swapped, Attempts() would answer with the status code.
enum RetryFn : std::size_t { kRequestMethod, kResponseCode, kAttempts, kIsNetworkError };

const std::vector<predicate::FunctionSpec>& RetryFunctions() {
  static const std::vector<predicate::FunctionSpec> fns = {
      {"RequestMethod", {}, Kind::kString},
      {"ResponseCode", {}, Kind::kInt},
      {"Attempts", {}, Kind::kInt},
      {"IsNetworkError", {}, Kind::kBool},
  };
  return fns;
}

class AttemptEnv final : public predicate::Env {
 public:
  explicit AttemptEnv(const RetryAttempt& a) : a_(a) {}
  // Each case must return the kind its table row declares, because expressions are type-checked
  // against the table.
  Value Call(std::size_t fn, std::span<const Value>) const override {
    switch (fn) {
      case kRequestMethod:
        return std::string(a_.method);
      case kResponseCode:
        return a_.response_code;
      case kAttempts:
        return a_.attempts;
      case kIsNetworkError:
        return a_.response_code == 502 || a_.response_code == 504;
    }
    return false;
  }

 private:
  // Only a reference, which is enough because Holds builds the environment for one evaluation
  // while its attempt is alive.
  const RetryAttempt& a_;
};

}  // namespace

core::Result<RetryCondition> RetryCondition::Parse(std::string_view expression) {
  auto p = predicate::Compile(expression, RetryFunctions());
  if (!p) return core::Failure(p.error());
  return RetryCondition(std::move(*p));
}

bool RetryCondition::Holds(const RetryAttempt& attempt) const { return p_.Eval(AttemptEnv(attempt)); }

}  // namespace platform::roundtrip
