#include "engine/pkg/cli/generator/generator.h"

#include <set>

#include "engine/pkg/config/parser/value_ops.h"

namespace engine::cli::generator {

namespace parser = config::parser;
using parser::Kind;
using parser::TypeInfo;

namespace {

// `path` holds the record types being filled: a record that contains itself is given one
// level, and its inner copy is left absent, so the walk ends.
class Filler {
 public:
  void Fill(const TypeInfo& type, void* place) {
    switch (type.kind) {
      case Kind::kPtr:
        FillPtr(type, place);
        return;
      case Kind::kStruct: {
        if (!path_.insert(&type).second) return;
        for (const parser::FieldInfo& f : type.Record().fields) {
          if (f.tags.label == "-") continue;
          Fill(f.Type(), f.get(place));
        }
        path_.erase(&type);
        return;
      }
      case Kind::kMap: {
        if (type.is_nil(place)) type.set_empty(place);
        const TypeInfo& vt = type.Elem();
        if (Recursive(vt)) return;
        bool existed = parser::MapContains(type, place, "<name>");
        void* value = type.entry(place, "<name>");
        if (existed) parser::ResetValue(vt, value);
        NewValue(vt, value);
        return;
      }
      case Kind::kSlice: {
        const TypeInfo& et = type.Elem();
        if (parser::IsRecordLike(et)) {
          if (Recursive(et)) return;
          type.set_empty(place);
          NewValue(et, type.append(place));
        } else if (type.size(place) == 0) {
          type.set_empty(place);
        }
        return;
      }
      default:
        return;
    }
  }

 private:
  bool Recursive(const TypeInfo& type) const {
    const TypeInfo& t = type.kind == Kind::kPtr ? type.Elem() : type;
    return t.kind == Kind::kStruct && path_.contains(&t);
  }

  // An optional value: created when absent, given its defaults even when present, filled.
  void FillPtr(const TypeInfo& type, void* place) {
    if (Recursive(type)) return;
    if (!type.has(place)) type.emplace(place);
    void* held = type.deref(place);
    if (type.Elem().set_defaults != nullptr) type.Elem().set_defaults(held);
    Fill(type.Elem(), held);
  }

  // A new value "as an optional value would be": defaults, then filled.
  void NewValue(const TypeInfo& type, void* place) {
    if (type.kind == Kind::kPtr) {
      FillPtr(type, place);
      return;
    }
    if (type.set_defaults != nullptr) type.set_defaults(place);
    Fill(type, place);
  }

  std::set<const TypeInfo*> path_;
};

}  // namespace

void Generate(parser::Element element) {
  if (!element) return;
  if (element.type->set_defaults != nullptr) element.type->set_defaults(element.object);
  Filler().Fill(*element.type, element.object);
}

}  // namespace engine::cli::generator
