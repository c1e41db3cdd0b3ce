/*
 * Converts described records to and from Boost.JSON values by walking a TypeInfo and the data side
 * by side. Writing goes through WriteValue, which calls itself for elements and WriteFields for
 * records. Reading mirrors it: ReadValue checks the JSON kind, ReadFields takes each key of an
 * object, and FindField turns the key into a field and the address to fill. Values are stored as
 * they are met, so an error stops the walk but leaves earlier values set. Marshal and Unmarshal
 * add the step between JSON value and text.
 */
#include "engine/pkg/config/parser/field_json.h"

#include <strings.h>

#include <limits>

#include "platform/json/json.h"

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Ok;
using platform::core::Status;

namespace {

// Declared early because WriteValue and WriteFields call each other for nested records.
void WriteFields(const TypeInfo& type, const void* object, json::object& out);

// Tries the type's own to_json hook, then the scalars, then the containers and records. `out` is
// overwritten in place, so nested values are built directly where they belong.
void WriteValue(const TypeInfo& type, const void* p, json::value& out) {
  if (type.to_json) return type.to_json(p, out);
  if (ScalarToJSON(type, p, out)) return;
  switch (type.kind) {
    case Kind::kPtr:
      if (!type.has(p)) {
        out = nullptr;
        return;
      }
      WriteValue(type.Elem(), type.cderef(p), out);
      return;
    case Kind::kSlice: {
      // Only a nil list becomes null; a list that is empty but present becomes [].
      if (type.is_nil(p)) {
        out = nullptr;
        return;
      }
      auto& arr = out.emplace_array();
      const auto& elem = type.Elem();
      std::size_t n = type.size(p);
      arr.reserve(n);
      // The slot is added as null first and then filled through its reference, which stays valid
      // because `arr` does not grow until the call returns.
      for (std::size_t i = 0; i < n; ++i) WriteValue(elem, type.cat(p, i), arr.emplace_back(nullptr));
      return;
    }
    case Kind::kMap: {
      if (type.is_nil(p)) {
        out = nullptr;
        return;
      }
      struct Ctx {
        const TypeInfo* elem;
        json::object* obj;
      } ctx{&type.Elem(), &out.emplace_object()};
      type.each(p, &ctx, [](void* c, std::string_view key, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        // Indexing the object creates the key, so an entry whose optional value is absent still
        // appears, as "nil":null for example.
        WriteValue(*x->elem, v, (*x->obj)[key]);
      });
      return;
    }
    case Kind::kStruct:
      WriteFields(type, p, out.emplace_object());
      return;
    default:
      out = nullptr;
      return;
  }
}

// Writes the fields into an object the caller has already made, which is how an embedded record
// puts its keys at the same level as those of its holder.
void WriteFields(const TypeInfo& type, const void* object, json::object& out) {
  for (const auto& f : type.Record().fields) {
    const void* p = f.cget(object);
    const TypeInfo& ft = f.Type();
    if (f.Embedded()) {
      if (ft.kind == Kind::kStruct) {
        // Passes on the same `out`, so no key of its own appears. An embedded pointer that is
        // absent adds nothing.
        WriteFields(ft, p, out);
      } else if (ft.kind == Kind::kPtr && ft.has(p) && ft.Elem().kind == Kind::kStruct) {
        WriteFields(ft.Elem(), ft.cderef(p), out);
      }
      continue;
    }
    std::string key = f.tags.JSONKey();
    if (key.empty()) continue;
    // Emptiness comes from is_zero, not is_nil, so a list that is present but empty is left out
    // too, unless the field is marked `always`.
    if (!f.tags.always && ft.is_zero(p)) continue;
    WriteValue(ft, p, out[key]);
  }
}

std::string_view JSONKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Builds the error for a value of the wrong JSON kind, and also for a number that does not fit. An
// empty path means the outermost value and is shown as "(root)".
Status Mismatch(const json::value& v, const TypeInfo& type, std::string_view path) {
  return Failf("json: cannot unmarshal {} into field {} of type {}", JSONKindName(v),
               path.empty() ? std::string_view("(root)") : path, type.name);
}

std::string Join(std::string_view path, std::string_view part) {
  if (path.empty()) return std::string(part);
  return std::string(path) + "." + std::string(part);
}

// Both ends are inclusive.
struct IntRange {
  std::int64_t min;
  std::int64_t max;
};
IntRange RangeOf(Kind kind) {
  switch (kind) {
    case Kind::kInt8:
      return {std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max()};
    case Kind::kInt16:
      return {std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()};
    case Kind::kInt32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    // Covers kInt, the 64-bit kind, as well as any kind not listed.
    default:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  }
}
std::uint64_t UMaxOf(Kind kind) {
  switch (kind) {
    case Kind::kUint8:
      return std::numeric_limits<uint8_t>::max();
    case Kind::kUint16:
      return std::numeric_limits<uint16_t>::max();
    case Kind::kUint32:
      return std::numeric_limits<uint32_t>::max();
    default:
      return std::numeric_limits<uint64_t>::max();
  }
}

Status ReadValue(const TypeInfo& type, void* p, const json::value& v, const std::string& path, KeyMatch match);

// Searches in declaration order, going into embedded records where they stand, and returns the
// first match. `target` receives the address inside the record that really owns the field, which
// may be an embedded one, and is set only on success.
const FieldInfo* FindField(const RecordInfo& rec, std::string_view key, bool exact, void* object, void** target) {
  for (const auto& f : rec.fields) {
    const TypeInfo& ft = f.Type();
    if (f.Embedded()) {
      void* inner = f.get(object);
      const TypeInfo* rt = &ft;
      if (ft.kind == Kind::kPtr) {
        rt = &ft.Elem();
        if (rt->kind != Kind::kStruct) continue;
        // Only make the embedded record when one of its fields is named.
        const RecordInfo& inner_rec = rt->Record();
        bool named = false;
        for (const auto& g : inner_rec.fields) {
          std::string k = g.tags.JSONKey();
          if (!k.empty() &&
              (exact ? k == key : (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0))) {
            named = true;
            break;
          }
        }
        if (!named) continue;
        // A record that is already there is kept, so several keys of one embedded record fill the
        // same object.
        inner = ft.has(inner) ? ft.deref(inner) : ft.emplace(inner);
      } else if (ft.kind != Kind::kStruct) {
        continue;
      }
      if (const FieldInfo* g = FindField(rt->Record(), key, exact, inner, target)) return g;
      continue;
    }
    std::string k = f.tags.JSONKey();
    if (k.empty()) continue;
    // The sizes are compared first because strncasecmp looks at no more than k.size() characters;
    // without that, "names" would match a field with the key "name".
    bool match = exact ? k == key : (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0);
    if (match) {
      *target = f.get(object);
      return &f;
    }
  }
  return nullptr;
}

Status ReadFields(const TypeInfo& type, void* object, const json::object& obj, const std::string& path,
                  KeyMatch match) {
  const RecordInfo& rec = type.Record();
  for (const auto& [key, value] : obj) {
    void* target = nullptr;
    const FieldInfo* f = FindField(rec, key, true, object, &target);
    // The second pass starts only after the exact search has failed over the whole record, so an
    // exact key on a later field wins over a looser match on an earlier one.
    if (!f && match == KeyMatch::kIgnoreCase) f = FindField(rec, key, false, object, &target);
    if (!f) continue;
    // The path is built from the field's name, not the JSON key, so an error under "small" speaks
    // of "Small". Embedded records add no part of their own.
    if (auto st = ReadValue(f->Type(), target, value, Join(path, f->name), match); !st) return st;
  }
  return Ok();
}

Status ReadValue(const TypeInfo& type, void* p, const json::value& v, const std::string& path, KeyMatch match) {
  // Handled ahead of the from_json hook, which therefore never sees null. A null list item still
  // takes up a place, holding the default value of its type.
  if (v.is_null()) {
    // Null clears optional values and containers; plain values keep what they hold.
    if (type.kind == Kind::kPtr) {
      type.reset(p);
    } else if (type.kind == Kind::kSlice || type.kind == Kind::kMap) {
      type.set_nil(p);
    }
    return Ok();
  }
  if (type.from_json) {
    if (auto st = type.from_json(p, v); !st) {
      return Failf("json: cannot unmarshal into field {} of type {}: {}", path.empty() ? "(root)" : path, type.name,
                   st.error().What());
    }
    return Ok();
  }
  switch (type.kind) {
    case Kind::kBool:
      if (!v.is_bool()) return Mismatch(v, type, path);
      type.set_bool(p, v.get_bool());
      return Ok();
    case Kind::kString:
      if (!v.is_string()) return Mismatch(v, type, path);
      type.set_string(p, std::string(v.get_string()));
      return Ok();
    case Kind::kFloat32:
    case Kind::kFloat64:
      if (!v.is_number()) return Mismatch(v, type, path);
      // Integers are accepted too, so 3 is read as 3.0.
      type.set_float(p, v.to_number<double>());
      return Ok();
    case Kind::kPtr: {
      // A value already present is read into rather than replaced, so members the JSON does not
      // mention survive.
      void* inner = type.has(p) ? type.deref(p) : type.emplace(p);
      return ReadValue(type.Elem(), inner, v, path, match);
    }
    case Kind::kSlice: {
      if (!v.is_array()) return Mismatch(v, type, path);
      // Lists are replaced, not extended. This also makes [] a present, empty list where the
      // container can tell that from nil.
      type.set_empty(p);
      const auto& elem = type.Elem();
      std::size_t i = 0;
      for (const auto& item : v.get_array()) {
        void* e = type.append(p);
        if (auto st = ReadValue(elem, e, item, path + "[" + std::to_string(i++) + "]", match); !st) return st;
      }
      return Ok();
    }
    case Kind::kMap: {
      if (!v.is_object()) return Mismatch(v, type, path);
      // Maps are merged: existing entries stay, and an existing key is read into its current
      // value. Clearing only a nil map lets {} become present without losing anything.
      if (type.is_nil(p)) type.set_empty(p);
      const auto& elem = type.Elem();
      for (const auto& [key, item] : v.get_object()) {
        void* e = type.entry(p, key);
        if (auto st = ReadValue(elem, e, item, Join(path, key), match); !st) return st;
      }
      return Ok();
    }
    case Kind::kStruct:
      if (!v.is_object()) return Mismatch(v, type, path);
      return ReadFields(type, p, v.get_object(), path, match);
    default:
      break;
  }
  if (IsIntKind(type.kind)) {
    IntRange r = RangeOf(type.kind);
    // For an int32 field 2147483648 is one above r.max and 1.5 is stored as a double, so both end
    // in Mismatch.
    if (v.is_int64() && v.get_int64() >= r.min && v.get_int64() <= r.max) {
      type.set_int(p, v.get_int64());
      return Ok();
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(r.max)) {
      type.set_int(p, static_cast<std::int64_t>(v.get_uint64()));
      return Ok();
    }
    return Mismatch(v, type, path);
  }
  if (IsUintKind(type.kind)) {
    std::uint64_t max = UMaxOf(type.kind);
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass
    // for a 64-bit field.
    if (v.is_int64() && v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= max) {
      type.set_uint(p, static_cast<std::uint64_t>(v.get_int64()));
      return Ok();
    }
    if (v.is_uint64() && v.get_uint64() <= max) {
      type.set_uint(p, v.get_uint64());
      return Ok();
    }
    return Mismatch(v, type, path);
  }
  return Ok();  // interface and function fields are never filled
}

}  // namespace

bool ScalarToJSON(const TypeInfo& type, const void* p, json::value& out) {
  switch (type.kind) {
    case Kind::kBool:
      out = type.get_bool(p);
      return true;
    case Kind::kString:
      out = type.get_string(p);
      return true;
    case Kind::kFloat32:
    case Kind::kFloat64:
      // Floats are widened to double, so a 32-bit 0.1 comes out as roughly 0.100000001490116.
      out = type.get_float(p);
      return true;
    default:
      if (IsIntKind(type.kind)) {
        out = type.get_int(p);
        return true;
      }
      if (IsUintKind(type.kind)) {
        out = type.get_uint(p);
        return true;
      }
      return false;
  }
}

void ToJSON(const TypeInfo& type, const void* object, json::value& out) { WriteValue(type, object, out); }

Status FromJSON(const TypeInfo& type, void* object, const json::value& value, KeyMatch match) {
  return ReadValue(type, object, value, "", match);
}

std::string Marshal(const TypeInfo& type, const void* object) {
  json::value v;
  WriteValue(type, object, v);
  return json::serialize(v);
}

Status Unmarshal(const TypeInfo& type, void* object, std::string_view text) {
  boost::system::error_code ec;
  // This form of parse reports bad syntax through `ec` instead of throwing, and the text needs no
  // terminator. The object is untouched if parsing fails.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return Failf("unable to parse JSON: {}", ec.message());
  return ReadValue(type, object, v, "", KeyMatch::kIgnoreCase);
}

}  // namespace engine::config::parser
