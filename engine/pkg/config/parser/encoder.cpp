/*
 * Turns a record into a tree of named texts, and such a tree into a list of entries sorted by
 * name. EncodeToNode walks the record by its type descriptions and fills names, descriptions and
 * values, but no node kinds. EncodeToFlat relies on those kinds, so the tree must be bound to the
 * record between the two calls. It then walks tree and record side by side, because durations are
 * formatted by the type of the field, which the text in a node no longer tells.
 */
#include "engine/pkg/config/parser/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// Six decimals are fixed, so 0.1 gives "0.100000" and 0.0000001 gives "0.000000".
std::string FormatFloat(double d) { return fmt::format("{:.6f}", d); }

// The text of a plain list element, or nothing for kinds that have none.
std::optional<std::string> ScalarText(const TypeInfo& type, const void* value) {
  Kind k = type.kind;
  if (k == Kind::kBool) return type.get_bool(value) ? "true" : "false";
  // Durations also come out here as a bare count; GetNodeValue later parses that count back to
  // give it a unit.
  if (IsIntKind(k)) return std::to_string(type.get_int(value));
  if (IsUintKind(k)) return std::to_string(type.get_uint(value));
  if (k == Kind::kFloat32 || k == Kind::kFloat64) return FormatFloat(type.get_float(value));
  if (k == Kind::kString) return type.get_string(value);
  return std::nullopt;
}

// Keeps a reference to the settings, which must outlive it. The first error ends the walk and may
// leave the node partly filled.
class NodeEncoder {
 public:
  explicit NodeEncoder(const EncoderToNode& s) : s_(s) {}

  Status SetNodeValue(Node& node, const TypeInfo& type, const void* value) const {
    switch (type.kind) {
      case Kind::kPtr:
        // A held value is written into the same node, so an optional adds no level to the tree; an
        // absent one leaves the node untouched.
        if (type.has(value)) return SetNodeValue(node, type.Elem(), type.cderef(value));
        return {};
      case Kind::kSlice:
        return SetSliceValue(node, type, value);
      case Kind::kMap:
        return SetMapValue(node, type, value);
      case Kind::kStruct:
        return SetStructValue(node, type, value);
      default:
        if (auto text = ScalarText(type, value)) node.Value = std::move(*text);
        return {};
    }
  }

 private:
  // Empty maps are left out whatever SkipEmpty says, while empty texts and lists go only when it
  // is set. An absent optional scalar passes here and is dropped later, in SetStructValue.
  bool IsSkippedField(const TypeInfo& type, const void* value) const {
    switch (type.kind) {
      case Kind::kString:
        return s_.SkipEmpty && type.get_string(value).empty();
      case Kind::kPtr:
        return IsPtrToStruct(type) && !type.has(value);
      case Kind::kSlice:
        return s_.SkipEmpty && (type.is_nil(value) || type.size(value) == 0);
      case Kind::kMap:
        return type.is_nil(value) || type.size(value) == 0;
      default:
        return false;
    }
  }

  Status SetStructValue(Node& node, const TypeInfo& type, const void* record) const {
    for (const FieldInfo& f : type.Record().fields) {
      // Tested before the type check, so a hidden field of an unsupported type causes no error.
      if (f.tags.Get(s_.KeyName) == "-") continue;
      const TypeInfo& ft = f.Type();
      if (auto st = IsSupportedType(ft); !st) return st;
      const void* value = f.cget(record);
      if (IsSkippedField(ft, value)) continue;

      std::string name = f.name;
      // The new name differs from the FieldName kept in the child, and SetSliceValue takes that
      // difference as the sign to encode the list as a single record.
      if (s_.ListAsRecord && ft.kind == Kind::kSlice && !f.tags.label_slice_as_struct.empty()) {
        name = f.tags.label_slice_as_struct;
      }
      // Encoding into the outer node itself puts the embedded record's fields among its siblings,
      // with no segment of their own.
      if (f.Embedded()) {
        if (auto st = SetNodeValue(node, ft, value); !st) return st;
        continue;
      }
      Node child{.Name = name, .Description = f.tags.description, .FieldName = f.name};
      if (auto st = SetNodeValue(child, ft, value); !st) return st;
      if (ft.kind == Kind::kPtr) {
        if (!ft.has(value)) continue;
        // A present record that produced no children would vanish from the output. With
        // "allowEmpty" it stays as a leaf with the value "true"; without it, it is dropped.
        if (IsPtrToStruct(ft) && child.Children.empty()) {
          if (f.tags.Get(s_.KeyName) != "allowEmpty") continue;
          child.Value = "true";
        }
      }
      node.Children.push_back(std::move(child));
    }
    return {};
  }

  Status SetMapValue(Node& node, const TypeInfo& type, const void* map) const {
    // The visitor is a plain function pointer and can't capture, so everything it needs travels
    // through this struct.
    struct Ctx {
      const NodeEncoder* self;
      const TypeInfo* vt;
      Node* node;
      Status st;
    } ctx{this, &type.Elem(), &node, {}};
    type.each(map, &ctx, [](void* c, std::string_view key, const void* value) {
      auto* cx = static_cast<Ctx*>(c);
      // The visit can't be stopped early; after a failure the remaining entries are passed over
      // and the first error is kept.
      if (!cx->st) return;
      Node child{.Name = std::string(key), .FieldName = std::string(key)};
      cx->st = cx->self->SetNodeValue(child, *cx->vt, value);
      cx->node->Children.push_back(std::move(child));
    });
    return ctx.st;
  }

  Status SetSliceValue(Node& node, const TypeInfo& type, const void* list) const {
    const TypeInfo& et = type.Elem();
    size_t n = type.size(list);
    // Names that differ beyond letter case mark a renamed list: its one element's fields go
    // straight into this node. For "server" standing for "Servers", two elements have no place to
    // go and fail.
    if (et.kind == Kind::kStruct && !EqualFold(node.Name, node.FieldName)) {
      if (n > 1) return Failf("node {} has too many slice entries: {}", node.Name, n);
      if (n == 1) return SetNodeValue(node, et, type.cat(list, 0));
      return {};
    }
    if (IsRecordLike(et)) {
      for (size_t i = 0; i < n; ++i) {
        Node child{.Name = fmt::format("[{}]", i)};
        if (auto st = SetNodeValue(child, et, type.cat(list, i)); !st) return st;
        node.Children.push_back(std::move(child));
      }
      return {};
    }
    std::string joined;
    // A flag is used rather than a test for empty text, so that an empty first element keeps its
    // place: {"", "b"} gives ", b".
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
      auto text = ScalarText(et, type.cat(list, i));
      if (!text) continue;
      if (!first) joined += ", ";
      first = false;
      joined += *text;
    }
    node.Value = std::move(joined);
    return {};
  }

  const EncoderToNode& s_;
};

class FlatEncoder {
 public:
  explicit FlatEncoder(const EncoderToFlat& s) : s_(s) {}

  // The value a node names below `value`, as reflection would find it: a map's entry, an
  // optional value's held value (or its record's field), a record's field; anything else is
  // returned unchanged.
  static ConstRef GetField(ConstRef value, const Node& node) {
    // An empty reference stays empty, so the walk can go on below an absent value.
    if (!value) return {};
    const TypeInfo& t = *value.type;
    switch (t.kind) {
      case Kind::kStruct:
        return FindConstFieldByName(t, value.object, node.FieldName);
      case Kind::kPtr: {
        if (!t.has(value.object)) return {};
        const void* held = t.cderef(value.object);
        // Two steps in one: into the held record, then to its field, matching the tree, where an
        // optional has no level of its own.
        if (t.Elem().kind == Kind::kStruct) {
          return FindConstFieldByName(t.Elem(), held, node.FieldName);
        }
        return {&t.Elem(), held};
      }
      case Kind::kMap:
        return MapLookup(t, value.object, node.FieldName);
      default:
        return value;
    }
  }

  std::string GetName(std::initializer_list<std::string_view> parts) const {
    std::string out;
    // Needs at least one part. An index as the last part is joined without delimiters: "servers"
    // and "[0]" give "servers[0]".
    bool glue = std::data(parts)[parts.size() - 1].starts_with("[");
    bool first = true;
    for (std::string_view p : parts) {
      if (!first && !glue) out += s_.Delimiter;
      first = false;
      out += p;
    }
    return EqualFold(s_.LetterCase, "upper") ? ToUpper(out) : ToLower(out);
  }

  std::string GetNodeValue(ConstRef value, const Node& node) const {
    if (node.Kind == Kind::kPtr && !node.Children.empty()) return "false";
    if (!value || value.type->kind != Kind::kInt64) return node.Value;
    // Stays 0 when the node's text is not a number.
    int64_t n = 0;
    std::from_chars(node.Value.data(), node.Value.data() + node.Value.size(), n);
    // Whole seconds, with the fraction cut off: 1500000000 gives "1".
    if (IsDuration(*value.type)) return std::to_string(n / 1'000'000'000);
    if (IsPlainDuration(*value.type)) return FormatDuration(n);
    return node.Value;
  }

  void CreateFlat(ConstRef value, const std::string& name, const Node& node, std::vector<Flat>& out) const {
    // A node's own entry is left out for maps, list indexes, the description "-", and optionals
    // with children unless marked "allowEmpty". Its children are walked in any case.
    if (node.Kind != Kind::kMap && node.Description != "-" &&
        (!(node.Kind == Kind::kPtr && !node.Children.empty()) ||
         (node.Tag != nullptr && node.Tag->Get(s_.KeyName) == "allowEmpty")) &&
        !node.Name.starts_with("[")) {
      // The value may already be the field itself. GetField returns a scalar unchanged and unwraps
      // an optional scalar, so the type seen is that of the held value.
      out.push_back({GetName({name}), node.Description, GetNodeValue(GetField(value, node), node)});
    }
    for (const Node& child : node.Children) {
      if (node.Kind == Kind::kMap) {
        ConstRef child_value = GetField(value, child);
        std::string v = child.Kind == Kind::kStruct ? "false" : GetNodeValue(child_value, child);
        if (node.Description != "-") {
          // Entries take the map's description, having none of their own.
          out.push_back({GetName({name, child.Name}), node.Description, v});
        }
        if (child.Kind == Kind::kStruct || child.Kind == Kind::kPtr) {
          // Goes straight to the entry's children, since passing the entry to CreateFlat could
          // list it a second time.
          for (const Node& g : child.Children) {
            CreateFlat(GetField(child_value, g), GetName({name, child.Name, g.Name}), g, out);
          }
        }
        continue;
      }
      CreateFlat(GetField(value, child), GetName({name, child.Name}), child, out);
    }
  }

 private:
  const EncoderToFlat& s_;
};

}  // namespace

Result<Node> EncodeToNode(Element element, std::string_view root_name, const EncoderToNode& settings) {
  Node root{.Name = std::string(root_name)};
  // No record gives a bare root rather than an error.
  if (!element) return root;
  if (auto st = NodeEncoder(settings).SetNodeValue(root, *element.type, element.object); !st) {
    return Failure(st.error());
  }
  return root;
}

Result<std::vector<Flat>> EncodeToFlat(Element element, const Node* node, const EncoderToFlat& settings) {
  std::vector<Flat> flats;
  if (!element || node == nullptr) return flats;
  // Just the root is checked: a kind that is still unset there means the tree has not been bound.
  if (node->Kind == Kind::kInvalid) return Failf("missing node type: {}", node->Name);
  FlatEncoder enc(settings);
  ConstRef record{element.type, element.object};
  if (settings.OmitRoot) {
    for (const Node& child : node->Children) {
      // Each child gets its own field as the starting value, and names begin with "limits" rather
      // than "drovane.limits".
      enc.CreateFlat(FlatEncoder::GetField(record, child), child.Name, child, flats);
    }
  } else {
    enc.CreateFlat(record, ToLower(node->Name), *node, flats);
  }
  // Names are compared after their letter case was unified, so map keys "Web" and "web" give equal
  // names; these keep the order of the walk.
  std::stable_sort(flats.begin(), flats.end(), [](const Flat& a, const Flat& b) { return a.Name < b.Name; });
  return flats;
}

}  // namespace engine::config::parser
