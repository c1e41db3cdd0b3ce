/*
 * Decides whether a set of labels or a list of tags satisfies a constraint expression. Both public
 * functions share one path: match parses the text into a tree, check compares every call with a
 * function table, and eval walks the tree to an answer. The two differ only in the table and in
 * the message for an expression that is no condition, so a new function needs just a table row.
 * The order matters, because the functions index their arguments without looking at the count,
 * which check has already verified.
 */
#include "engine/pkg/provider/constraints/constraints.h"

#include <re2/re2.h>

#include <functional>
#include <span>

#include "platform/boolexpr/boolexpr.h"

namespace engine::provider::constraints {

namespace {

using platform::boolexpr::Node;
using platform::core::Failf;
using platform::core::Result;

using Labels = std::map<std::string, std::string, std::less<>>;
using Tags = std::vector<std::string>;

// True when `pattern` is found anywhere in `text`; an invalid pattern never matches.
bool regexFound(const std::string& pattern, const std::string& text) {
  RE2 re(pattern, RE2::Quiet);
  return re.ok() && RE2::PartialMatch(text, re);
}

template <typename Subject>
struct function {
  std::string_view name;
  // The exact number of arguments; check enforces it, which is what lets eval read a[0] and a[1]
  // directly.
  std::size_t arity;
  std::function<bool(const Subject&, std::span<const std::string>)> eval;
};

// A missing label reads as empty text, so Label(`missing`, ``) is true and the two cases cannot be
// told apart.
std::string labelValue(const Labels& labels, const std::string& name) {
  auto it = labels.find(name);
  return it == labels.end() ? std::string() : it->second;
}

const std::vector<function<Labels>>& labelFunctions() {
  static const std::vector<function<Labels>> fns = {
      {"Label", 2, [](const Labels& l, auto a) { return labelValue(l, a[0]) == a[1]; }},
      {"LabelRegex", 2, [](const Labels& l, auto a) { return regexFound(a[1], labelValue(l, a[0])); }},
      {"MarathonConstraint", 1,
       [](const Labels& l, auto a) {
         // The prefix is tested on the label's name and the argument on its whole value, so one
         // equal value under any such label is enough.
         for (const auto& [k, v] : l) {
           if (k.starts_with(kMarathonConstraintPrefix) && v == a[0]) return true;
         }
         return false;
       }},
  };
  return fns;
}

const std::vector<function<Tags>>& tagFunctions() {
  static const std::vector<function<Tags>> fns = {
      {"Tag", 1,
       [](const Tags& t, auto a) {
         for (const auto& tag : t) {
           if (tag == a[0]) return true;
         }
         return false;
       }},
      {"TagRegex", 1,
       [](const Tags& t, auto a) {
         // Compiled once ahead of the loop, where regexFound would compile the pattern again for
         // each tag.
         RE2 re(a[0], RE2::Quiet);
         if (!re.ok()) return false;
         for (const auto& tag : t) {
           if (RE2::PartialMatch(tag, re)) return true;
         }
         return false;
       }},
  };
  return fns;
}

// Checks every call against the table before anything is evaluated, so an error is reported
// even where evaluation would short-circuit past it.
template <typename Subject>
platform::core::Status check(const Node& n, const std::vector<function<Subject>>& fns) {
  switch (n.kind) {
    // Accepted at this stage; match turns down a text that is the whole expression once the calls
    // have been checked.
    case Node::Kind::kText:
      return platform::core::Ok();
    case Node::Kind::kAnd:
    case Node::Kind::kOr:
      // The left side goes first, so of several mistakes the leftmost is reported.
      if (auto st = check(*n.left, fns); !st) return st;
      return check(*n.right, fns);
    case Node::Kind::kNot:
      return check(*n.left, fns);
    case Node::Kind::kCall:
      for (const auto& f : fns) {
        if (f.name != n.name) continue;
        if (n.args.size() != f.arity) {
          return Failf("function {} takes {} argument{}, got {}", n.name, f.arity, f.arity == 1 ? "" : "s",
                       n.args.size());
        }
        return platform::core::Ok();
      }
      return Failf("function {} is not defined", n.name);
  }
  return platform::core::Ok();
}

template <typename Subject>
bool eval(const Node& n, const Subject& subject, const std::vector<function<Subject>>& fns) {
  switch (n.kind) {
    case Node::Kind::kAnd:
      return eval(*n.left, subject, fns) && eval(*n.right, subject, fns);
    case Node::Kind::kOr:
      return eval(*n.left, subject, fns) || eval(*n.right, subject, fns);
    case Node::Kind::kNot:
      return !eval(*n.left, subject, fns);
    case Node::Kind::kCall:
      for (const auto& f : fns) {
        if (f.name == n.name) return f.eval(subject, n.args);
      }
      // Not reached through match, since check has already refused unknown names.
      return false;
    case Node::Kind::kText:
      return false;
  }
  return false;
}

template <typename Subject>
Result<bool> match(const Subject& subject, std::string_view expr, const std::vector<function<Subject>>& fns,
                   std::string_view kind_error) {
  // Answered before the parser runs, so an unset constraint accepts every item.
  if (expr.empty()) return true;
  auto tree = platform::boolexpr::Parse(expr);
  if (!tree) return platform::core::Failure(tree.error());
  if (auto st = check(**tree, fns); !st) return platform::core::Failure(st.error());
  // Looking at the root is enough: the parser itself refuses a text used as an operand of &&, ||
  // or !.
  if ((*tree)->kind == Node::Kind::kText)
    return platform::core::Failure(platform::core::Error(std::string(kind_error)));
  return eval(**tree, subject, fns);
}

}  // namespace

Result<bool> MatchLabels(const Labels& labels, std::string_view expr) {
  return match(labels, expr, labelFunctions(), "not a constraintLabelFunc");
}

Result<bool> MatchTags(const Tags& tags, std::string_view expr) {
  return match(tags, expr, tagFunctions(), "not a constraintTagFunc");
}

}  // namespace engine::provider::constraints
