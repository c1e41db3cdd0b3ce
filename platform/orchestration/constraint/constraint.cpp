/*
 * Turns constraint texts into key, operator and value, and tests nodes against them. Parse refuses
 * unknown keys and malformed values up front, so Matches can treat a key that is not one of the
 * three node fields as an engine label. ParseAll and MatchesAll apply this to a whole placement.
 */
#include "platform/orchestration/constraint/constraint.h"

#include <algorithm>

namespace platform::orchestration::constraint {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr std::string_view kLabels = "engine.labels.";

}  // namespace

core::Result<Constraint> Constraint::Parse(std::string_view text) {
  Op op = Op::kEqual;
  auto pos = text.find("==");
  if (pos == std::string_view::npos) {
    pos = text.find("!=");
    op = Op::kNotEqual;
  }
  if (pos == std::string_view::npos) {
    return core::Failf("invalid constraint {:?}: it needs == or !=", text);
  }
  std::string_view key = Trim(text.substr(0, pos));
  // Both operators are two characters long. In "node.role == worker" the operator is at 10, so the
  // value starts at 12 and is trimmed to "worker".
  std::string_view value = Trim(text.substr(pos + 2));
  bool known = key == "node.role" || key == "node.id" || key == "node.hostname" ||
               (key.starts_with(kLabels) && key.size() > kLabels.size());
  if (!known) return core::Failf("invalid constraint {:?}: unknown key {:?}", text, key);
  // Refusing = and ! in the value catches a doubled operator: "node.id===x" would otherwise
  // compare with "=x".
  if (value.empty() || value.find_first_of("=!") != std::string_view::npos) {
    return core::Failf("invalid constraint {:?}: invalid value", text);
  }
  if (key == "node.role" && value != "manager" && value != "worker") {
    return core::Failf("invalid constraint {:?}: the role is manager or worker", text);
  }
  return Constraint(std::string(key), op, std::string(value));
}

bool Constraint::Matches(const api::Node& node) const {
  bool present = true;
  std::string actual;
  if (key_ == "node.role") {
    actual = node.role() == api::MANAGER ? "manager" : "worker";
  } else if (key_ == "node.id") {
    actual = node.id();
  } else if (key_ == "node.hostname") {
    actual = node.description().hostname();
  } else {
    const auto& labels = node.description().engine().labels();
    auto it = labels.find(key_.substr(kLabels.size()));
    present = it != labels.end();
    if (present) actual = it->second;
  }
  // A missing label equals nothing, not even an empty value, so == fails on it and != holds.
  bool equal = present && actual == value_;
  return op_ == Op::kEqual ? equal : !equal;
}

core::Result<std::vector<Constraint>> ParseAll(const api::Placement& placement) {
  std::vector<Constraint> out;
  for (const auto& text : placement.constraints()) {
    auto c = Constraint::Parse(text);
    if (!c) return core::Failure(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

bool MatchesAll(const std::vector<Constraint>& constraints, const api::Node& node) {
  // An empty list matches every node.
  return std::all_of(constraints.begin(), constraints.end(), [&](const Constraint& c) { return c.Matches(node); });
}

}  // namespace platform::orchestration::constraint
