// Node: one node of the configuration node tree, the common form through which labels, flags,
// environment variables, files and key-value paths reach a record. Sources build the tree
// (names and texts), the metadata pass binds every node to a field (FieldName, Kind, Tag),
// and the filler writes the texts into the record.
//
//   auto root = parser::DecodeToNode(labels, "drovane");  // names and values
//   parser::Metadata{.KeyName = "label", .ListAsRecord = true}.Add(parser::Ref(cfg), &*root);
//   parser::Filler{.ListAsRecord = true}.Fill(parser::Ref(cfg), &*root);
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/field.h"

namespace engine::config::parser {

struct Node {
  // As the source wrote it: a field name, a map key or a list index "[N]"; the root carries
  // the root name.
  std::string Name{};
  // The field's description (set by the node encoder only).
  std::string Description{};
  // The declared name of the bound field (map entries made by the encoder: the key).
  std::string FieldName{};
  // The leaf text; for an optional record also its enable text ("true" or anything else).
  std::string Value{};
  // The node switches its optional record or map off; the filler skips it and its children.
  bool Disabled = false;
  // Kind of the bound field's type; for the root the kind of the target (a reference: kPtr).
  parser::Kind Kind = parser::Kind::kInvalid;
  // The bound field's field keys (in the record's type description, which outlives every
  // node); null until the metadata pass binds the node.
  const Tags* Tag = nullptr;
  // Sub-nodes in creation order.
  std::vector<Node> Children{};
};

}  // namespace engine::config::parser
