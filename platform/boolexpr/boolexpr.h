// boolexpr: reads boolean expressions of function calls with text arguments, as provider
// constraints write them: Label(`a`, `b`) && !(Tag("x") || Tag("y")). "!" binds tightest, then
// "&&", then "||"; parentheses group. Arguments are texts in double quotes (backslash escapes)
// or back quotes (taken literally). Comparison operators, numbers and bare identifiers are
// errors; the caller gives the calls their meaning.
//
//   auto tree = boolexpr::Parse("Tag(`web`) && !Tag(`old`)");
//   if (!tree) return tree.error();      // "unable to parse expression ...: 1:12: ..."
//   walk(**tree);                        // kAnd(kCall Tag [web], kNot(kCall Tag [old]))
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::boolexpr {

struct Node {
  enum class Kind {
    kCall,  // name(args...)
    kText,  // a text literal standing alone
    kAnd,   // left && right
    kOr,    // left || right
    kNot,   // !left
  };
  Kind kind = Kind::kCall;
  std::string name;               // kCall: the function name
  std::vector<std::string> args;  // kCall: the texts; kText: one text
  std::shared_ptr<const Node> left;
  std::shared_ptr<const Node> right;
};

// Fails with "unable to parse expression <quoted text>: <line>:<column>: <reason>"; a text
// literal as an operand of "&&", "||" or "!" is an error too.
core::Result<std::shared_ptr<const Node>> Parse(std::string_view text);

}  // namespace platform::boolexpr
