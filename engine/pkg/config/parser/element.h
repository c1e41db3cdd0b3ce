// Element: a reference to a record to be decoded or encoded, with the record's description.
// It is what every source takes as its target.
//
//   static_config::Configuration cfg;
//   flag::Decode(args, parser::Ref(cfg));
#pragma once

#include "engine/pkg/config/parser/field.h"

namespace engine::config::parser {

struct Element {
  const TypeInfo* type = nullptr;  // the record's description (kind kStruct)
  void* object = nullptr;          // the record; null for "no element"

  explicit operator bool() const { return type != nullptr && object != nullptr; }
};

template <typename T>
Element Ref(T& record) {
  return Element{&TypeOf<T>(), &record};
}

}  // namespace engine::config::parser
