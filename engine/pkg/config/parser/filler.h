// Filler: the last stage of the decoding path. It writes the texts of a bound node tree into
// the record, creating optional records, list elements and map entries on the way; every
// record it creates gets its defaults (SetDefaults) before it is filled, and no other record.
//
//   parser::Filler filler{.ListAsRecord = true};
//   if (auto st = filler.Fill(parser::Ref(cfg), &root); !st) return st;
#pragma once

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/node.h"

namespace engine::config::parser {

struct Filler {
  // Whether a list field carrying `label-slice-as-struct` is filled as one record.
  bool ListAsRecord = false;

  // Fills the record from a tree bound by Metadata::Add. What was written before a failure
  // stays in the record.
  platform::core::Status Fill(Element element, const Node* node) const;

 private:
  platform::core::Status FillValue(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetPtr(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetStruct(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetSlice(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetSliceStruct(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetSliceAsStruct(const TypeInfo& type, void* place, const Node& node) const;
  platform::core::Status SetMap(const TypeInfo& type, void* place, const Node& node) const;
};

// Sets a plain value (bool, integers, floats, text, durations) from its text, as a single
// field of that type is filled; `node` names the setting in messages. Other kinds fail with
// "unsupported type: %s".
platform::core::Status SetScalar(const TypeInfo& type, void* place, std::string_view text, std::string_view node);

}  // namespace engine::config::parser
