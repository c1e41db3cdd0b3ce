// predicate: boolean expressions over function calls, as the breaker and retry settings write
// them: `IsNetworkError() && Attempts() <= 2`, `ResponseCodeRatio(500, 600, 0, 600) > 0.25`.
// A language is a list of functions with their argument and result kinds; Compile checks an
// expression against it once, and Eval runs it against an environment that answers the calls.
//
//   const std::vector<FunctionSpec> kFns = {{"Attempts", {}, Kind::kInt}};
//   auto p = Compile("Attempts() < 3", kFns);      // or the error, naming the expression
//   bool retry = p->Eval(env);                     // env.Call(0, {}) -> int64_t
//
// Grammar: conditions joined by || and && (&& binds tighter) and grouped by parentheses; a
// condition is a call of a boolean function, or a call compared (== != < <= > >=) with a
// literal of the call's kind on the right. Literals: decimal integers, decimals with a point,
// texts in double quotes (with backslash escapes) or back quotes. There is no negation.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace platform::predicate {

enum class Kind {
  kBool,    // a condition by itself
  kInt,     // decimal integer
  kFloat,   // decimal with a point
  kString,  // text
};

using Value = std::variant<bool, int64_t, double, std::string>;

struct FunctionSpec {
  std::string name;
  std::vector<Kind> params;  // every argument is a literal of its kind
  Kind result;
};

// Answers the calls of a compiled expression: `function` indexes the language's function list,
// `args` are the literal arguments, already checked against their kinds. The result must be
// of the function's declared kind.
class Env {
 public:
  virtual ~Env() = default;
  virtual Value Call(std::size_t function, std::span<const Value> args) const = 0;
};

class Predicate {
 public:
  struct Node;
  explicit Predicate(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  bool Eval(const Env& env) const;

 private:
  std::shared_ptr<const Node> root_;
};

// Fails with "unable to parse expression \"<text>\": <reason>".
core::Result<Predicate> Compile(std::string_view text, std::span<const FunctionSpec> functions);

}  // namespace platform::predicate
