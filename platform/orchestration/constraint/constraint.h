// Placement constraints: "node.role==manager", "engine.labels.role!=mesh". A node matches a
// service when it matches every one of its constraints.
//
//   auto c = Parse("engine.labels.role==ingress");
//   bool ok = c->Matches(node);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/orchestration/api/types.pb.h"

namespace platform::orchestration::constraint {

class Constraint {
 public:
  enum class Op { kEqual, kNotEqual };

  // "node.role", "node.id", "node.hostname" or "engine.labels.<key>", then == or !=, then the
  // value; spaces around the parts are ignored.
  static core::Result<Constraint> Parse(std::string_view text);

  bool Matches(const api::Node& node) const;

 private:
  Constraint(std::string key, Op op, std::string value) : key_(std::move(key)), op_(op), value_(std::move(value)) {}
  std::string key_;
  Op op_;
  std::string value_;
};

// Every constraint of a placement; the first malformed one is the error.
core::Result<std::vector<Constraint>> ParseAll(const api::Placement& placement);
bool MatchesAll(const std::vector<Constraint>& constraints, const api::Node& node);

}  // namespace platform::orchestration::constraint
