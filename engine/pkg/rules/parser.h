// The rule parser (package-internal): reads the expression syntax of rules (matcher calls with
// text arguments joined by && and ||, parentheses) into a tree, rejecting every other form of
// expression with an error that names it. Syntax errors carry "line:column: ".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::rules {

// One node of a parsed rule: a leaf names a matcher (canonical name) with its arguments, an
// inner node is "and" or "or" over two subtrees.
struct tree {
  std::string matcher;
  std::vector<std::string> value;
  std::shared_ptr<const tree> ruleLeft;
  std::shared_ptr<const tree> ruleRight;
};

// What parsing a text gives: a rule, or none for the plain value of a text or number literal
// (which is not a rule).
struct parseResult {
  std::shared_ptr<const tree> rule;
};

// A grammar: the canonical matcher names it knows and whether "&&" joins rules.
struct grammar {
  std::span<const std::string_view> matchers;
  bool allowAnd = true;
};

// The canonical name for `name` when it is one of the accepted spellings of a matcher of the
// grammar (canonical, all lower case, all upper case, capitalised lower case), else empty.
std::string_view canonicalMatcher(const grammar& g, std::string_view name);

platform::core::Result<parseResult> parse(std::string_view rule, const grammar& g);

}  // namespace engine::rules
