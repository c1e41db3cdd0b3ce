// JSON form of described records (Boost.JSON): keys from the field metadata, empty values left
// out unless a field is marked `always`, maps in ascending key order, absent values as null.
// Reading matches keys to fields exactly first, then ignoring letter case (or exactly only, as
// the Kubernetes decoder does for custom resources), skips unknown keys and leaves a field
// absent for null; it never calls SetDefaults.
//
//   std::string text = parser::MarshalJSON(config);
//   dynamic::Configuration back;
//   if (auto st = parser::UnmarshalJSON(text, back); !st) return st;
#pragma once

#include <string>
#include <string_view>

#include "engine/pkg/config/parser/field.h"

namespace engine::config::parser {

// Writes the object as a JSON value into `out`.
void ToJSON(const TypeInfo& type, const void* object, boost::json::value& out);

// Writes a value of a scalar kind (bool, string, float, signed or unsigned integer) into `out`
// and returns true; returns false, leaving `out` alone, for every other kind. The walks that
// turn records into JSON-like trees share it and differ only in the kinds around it.
bool ScalarToJSON(const TypeInfo& type, const void* p, boost::json::value& out);

// How a JSON key finds its field.
enum class KeyMatch {
  kIgnoreCase,  // the exact key first, then one that differs only in letter case
  kExact,       // the exact key only, case included
};
// Reads `value` into the object (which keeps what the value does not mention).
platform::core::Status FromJSON(const TypeInfo& type, void* object, const boost::json::value& value,
                                KeyMatch match = KeyMatch::kIgnoreCase);

// The serialised text of the object.
std::string Marshal(const TypeInfo& type, const void* object);
// Parses `text` and reads it into the object.
platform::core::Status Unmarshal(const TypeInfo& type, void* object, std::string_view text);

template <typename T>
std::string MarshalJSON(const T& value) {
  return Marshal(TypeOf<T>(), &value);
}
template <typename T>
platform::core::Status UnmarshalJSON(std::string_view text, T& value) {
  return Unmarshal(TypeOf<T>(), &value, text);
}

}  // namespace engine::config::parser
