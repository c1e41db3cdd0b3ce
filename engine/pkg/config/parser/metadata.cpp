/*
 * Matches the nodes below the root to fields of the target record's type and notes each match in
 * the node; the record's values are not touched. Add starts at the root, BrowseChildren hands each
 * child to AddNode, and AddNode looks its field up with FindTypedField, then goes down again with
 * the type found beneath. The filler depends on the FieldName, Kind and Tag left here, so this
 * pass runs first.
 */
#include "engine/pkg/config/parser/metadata.h"

#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

Status Metadata::Add(Element element, Node* node) const {
  if (node == nullptr) return {};
  if (node->Children.empty()) return Failf("invalid node {}: no child", node->Name);
  if (!element) return Failf("nil structure");
  node->Kind = Kind::kPtr;
  return BrowseChildren(*element.type, *node);
}

Status Metadata::BrowseChildren(const TypeInfo& type, Node& node) const {
  for (Node& child : node.Children) {
    if (auto st = AddNode(type, child); !st) return st;
  }
  return {};
}

Status Metadata::AddNode(const TypeInfo& parent_type, Node& node) const {
  const TypeInfo& type = parent_type.kind == Kind::kPtr ? parent_type.Elem() : parent_type;
  auto field = FindTypedField(type, node);
  if (!field) return Failure(field.error());
  const TypeInfo& ft = (*field)->Type();
  if (auto st = IsSupportedType(ft); !st) return st;

  node.Kind = ft.kind;
  node.Tag = &(*field)->tags;

  bool allow_empty = node.Tag->Get(KeyName) == "allowEmpty";
  if (IsRecordLike(ft) || ft.kind == Kind::kMap) {
    if (node.Children.empty() && !allow_empty) {
      return Failf("{} cannot be a standalone element (type {})", node.Name, ft.name);
    }
    // With allowEmpty, an empty text or "true" in any letter case leaves the node on and any other
    // text, such as "false", switches it off. Its children are still bound, so an unknown name
    // below it remains an error.
    node.Disabled = !node.Value.empty() && !EqualFold(node.Value, "true") && allow_empty;
  }
  if (node.Children.empty()) return {};

  if (IsRecordLike(ft)) return BrowseChildren(ft, node);
  if (ft.kind == Kind::kMap) {
    const TypeInfo& vt = ft.Elem();
    // The children of a map are its keys: they get a kind but no field lookup, and only the nodes
    // below them are matched against the value type.
    for (Node& child : node.Children) {
      child.Kind = vt.kind;
      if (vt.kind == Kind::kMap || IsRecordLike(vt)) {
        if (auto st = BrowseChildren(vt, child); !st) return st;
      }
    }
    return {};
  }
  if (ft.kind != Kind::kSlice) return Failf("invalid node {}: {}", node.Name, KindName(ft.kind));

  const TypeInfo& et = ft.Elem();
  if (ListAsRecord && !node.Tag->label_slice_as_struct.empty()) return BrowseChildren(et, node);
  for (Node& child : node.Children) {
    child.Kind = et.kind;
    if (auto st = BrowseChildren(et, child); !st) return st;
  }
  return {};
}

Result<const FieldInfo*> Metadata::FindTypedField(const TypeInfo& type, Node& node) const {
  if (IsStruct(type)) {
    for (const FieldInfo& f : type.Record().fields) {
      const TypeInfo& ft = f.Type();
      // Fields of an embedded record are found as if declared in the outer one, in declaration
      // order; the embedded record's own name is not matched.
      if (f.Embedded() && IsRecordLike(ft)) {
        const TypeInfo& inner = ft.kind == Kind::kPtr ? ft.Elem() : ft;
        if (auto found = FindTypedField(inner, node); found) return found;
        continue;
      }
      // The field key replaces the name and does not add to it: a list Servers with the key
      // "server" is found as "server" and not as "servers".
      const std::string& match =
          ListAsRecord && !f.tags.label_slice_as_struct.empty() ? f.tags.label_slice_as_struct : f.name;
      if (EqualFold(match, node.Name)) {
        node.FieldName = f.name;
        return &f;
      }
    }
  }
  return Failf("field not found, node: {}", node.Name);
}

}  // namespace engine::config::parser
