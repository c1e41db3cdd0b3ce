// Metadata: the binding pass of the decoding path. It walks a node tree against the target
// record's description, records in every node the field it names (FieldName, Kind, Tag), marks
// nodes that switch an optional record off, and rejects nodes that match no field.
//
//   parser::Metadata meta{.KeyName = "label", .ListAsRecord = true};
//   if (auto st = meta.Add(parser::Ref(cfg), &root); !st) return st;
#pragma once

#include <string>

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/node.h"

namespace engine::config::parser {

struct Metadata {
  // The field-key name whose "allowEmpty" value counts: "label" or "file".
  std::string KeyName{};
  // Whether the field key `label-slice-as-struct` is honoured.
  bool ListAsRecord = false;

  // Binds the whole tree; no node is not an error.
  platform::core::Status Add(Element element, Node* node) const;

 private:
  platform::core::Status BrowseChildren(const TypeInfo& type, Node& node) const;
  platform::core::Status AddNode(const TypeInfo& type, Node& node) const;
  platform::core::Result<const FieldInfo*> FindTypedField(const TypeInfo& type, Node& node) const;
};

}  // namespace engine::config::parser
