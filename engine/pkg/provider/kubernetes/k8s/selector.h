// Selector: a Kubernetes label selector ("app=web,tier!=db,env in (a,b),!canary"), parsed once
// and matched against an object's labels. The empty selector matches everything.
//
//   auto sel = k8s::ParseSelector("app=web");
//   sel->Matches(obj.Metadata.Labels);   // true for labels {app: web}
//   sel->String();                       // "app=web", the query form
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::provider::kubernetes::k8s {

class Selector {
 public:
  enum class Op {
    kEquals,     // key=value, key==value
    kNotEquals,  // key!=value (also true when the key is absent)
    kIn,         // key in (a,b)
    kNotIn,      // key notin (a,b) (also true when the key is absent)
    kExists,     // key
    kNotExists,  // !key
  };
  struct Requirement {
    std::string Key;
    Op Operator = Op::kEquals;
    std::vector<std::string> Values;
  };

  Selector() = default;
  explicit Selector(std::vector<Requirement> requirements) : requirements_(std::move(requirements)) {}

  bool Empty() const { return requirements_.empty(); }
  bool Matches(const std::map<std::string, std::string>& labels) const;
  // The canonical text, as sent in the "labelSelector" query parameter.
  std::string String() const;

 private:
  std::vector<Requirement> requirements_;
};

// Fails with a message naming the offending part of `text`.
platform::core::Result<Selector> ParseSelector(std::string_view text);

}  // namespace engine::provider::kubernetes::k8s
