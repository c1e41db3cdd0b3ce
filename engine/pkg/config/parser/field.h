// Field metadata: every configuration record is described once, and JSON, the node tree (flags,
// environment, files, key-value paths, labels), help and encoding all work from that one
// description. A description is a run-time table of fields with type-erased accessors, built
// in the record's own .cpp file (include field_impl.h there only), so this header stays light.
//
//   // router.h (the record and one declaration)
//   struct Router {
//     types::List<std::string> EntryPoints;
//     std::optional<RouterTLSConfig> TLS;
//     bool operator==(const Router&) const = default;
//   };
//   const parser::TypeInfo& DescribeType(const Router*);
//
//   // router.cpp
//   OMBRIX_DESCRIBE(Router, "dynamic.Router",
//       .Field<&Router::EntryPoints>("EntryPoints", {.key = "entryPoints"})
//       .Field<&Router::TLS>("TLS", {.key = "tls", .label = "allowEmpty", .file = "allowEmpty"}))
//
//   const auto& t = parser::TypeOf<Router>();     // kind kStruct
//   for (const auto& f : t.Record().fields) { f.name; f.tags.key; f.Type().kind; f.get(&router); }
//   std::string text = parser::MarshalJSON(router);   // field_json.h
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace boost::json {
class value;
}

namespace engine::config::parser {

// The kind of a field's type; KindName gives the name used in messages.
enum class Kind {
  kInvalid,  // no kind yet, or no value at all
  kBool,     // true or false
  kInt,      // plain 64-bit signed integer
  kInt8,     // signed integers by width
  kInt16,
  kInt32,
  kInt64,  // 64-bit integers of a named type (Duration)
  kUint,   // plain 64-bit unsigned integer
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,    // single precision
  kFloat64,    // double precision
  kString,     // UTF-8 text
  kSlice,      // ordered list of one element type
  kMap,        // text key to a value type
  kPtr,        // optional value that may be absent
  kStruct,     // record with fields
  kInterface,  // any-value field; never filled
  kFunc,       // function field; never filled
};

std::string_view KindName(Kind kind);
bool IsIntKind(Kind kind);
bool IsUintKind(Kind kind);

// The field keys declared with a field. `key` is the one name shared by JSON, TOML and YAML;
// `toml`/`yaml` override it for that format only ("-" for none). An empty key keeps the field
// out of JSON, TOML and YAML (label, flag and file sources still reach it by its field name).
struct Tags {
  std::string key{};
  std::string description{};
  std::string label{};                  // "allowEmpty", or "-" to hide from help
  std::string file{};                   // "allowEmpty", or "-" to hide from help
  std::string label_slice_as_struct{};  // a list of records addressed by labels as one record
  std::string toml{};
  std::string yaml{};
  bool always = false;         // written even when empty (an absent value as null)
  bool toml_omitzero = false;  // TOML also leaves out a zero value
  bool embedded = false;       // the record's fields stand at the outer record's level
  bool json_skip = false;      // never part of JSON even though the key names it for TOML/YAML

  // The value of a field key by name: "json", "toml", "yaml", "label", "file",
  // "label-slice-as-struct", "description"; empty text for any other name.
  std::string Get(std::string_view name) const;
  std::string JSONKey() const { return json_skip ? std::string() : key; }
  std::string TOMLKey() const;
  std::string YAMLKey() const;
};

// The field keys as a record's description writes them (OMBRIX_DESCRIBE in field_impl.h):
// Tags' members as text literals, which cost the long description chains no copies and no
// clean-up code; the table keeps them as Tags.
struct TagLiterals {
  const char* key = "";
  const char* description = "";
  const char* label = "";
  const char* file = "";
  const char* label_slice_as_struct = "";
  const char* toml = "";
  const char* yaml = "";
  bool always = false;
  bool toml_omitzero = false;
  bool embedded = false;
  bool json_skip = false;
};

struct RecordInfo;

// What the decoding path knows of one type, with type-erased operations on an object of it.
// Operations that do not apply to the kind are null.
struct TypeInfo {
  using Status = platform::core::Status;
  using EachFn = void (*)(void* ctx, std::string_view key, const void* value);
  using MutEachFn = void (*)(void* ctx, std::string_view key, void* value);

  Kind kind = Kind::kInvalid;
  std::string name;  // printable type name, e.g. "dynamic.Router", "[]string", "types.Duration"

  // Slices: element type; maps: value type; ptr: the type held.
  const TypeInfo& (*elem)() = nullptr;
  // Maps: key type (always text here).
  const TypeInfo& (*key)() = nullptr;
  // Structs: the record's fields.
  const RecordInfo* (*record)() = nullptr;

  // Every kind: the value is empty (false, 0, empty text, absent, empty or absent container).
  bool (*is_zero)(const void*) = nullptr;

  // Scalars, by kind (bool / signed / unsigned / float / string kinds).
  bool (*get_bool)(const void*) = nullptr;
  void (*set_bool)(void*, bool) = nullptr;
  std::int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, std::int64_t) = nullptr;
  std::uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, std::uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  std::string (*get_string)(const void*) = nullptr;
  void (*set_string)(void*, std::string) = nullptr;
  // Types with a text form of their own (Duration): used instead of the kind's default when set.
  std::string (*format_text)(const void*) = nullptr;
  Status (*parse_text)(void*, std::string_view) = nullptr;
  // Types with a JSON form of their own: used instead of the kind's default when set.
  void (*to_json)(const void*, boost::json::value&) = nullptr;
  Status (*from_json)(void*, const boost::json::value&) = nullptr;

  // Ptr: presence, creating the held value (defaults not applied), clearing, access.
  bool (*has)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;
  void (*reset)(void*) = nullptr;
  void* (*deref)(void*) = nullptr;
  const void* (*cderef)(const void*) = nullptr;

  // Slices and maps: absent (not merely empty); making it present and empty; size.
  bool (*is_nil)(const void*) = nullptr;
  void (*set_nil)(void*) = nullptr;
  void (*set_empty)(void*) = nullptr;
  std::size_t (*size)(const void*) = nullptr;
  // Slices: element access and appending a new default element.
  void* (*at)(void*, std::size_t) = nullptr;
  const void* (*cat)(const void*, std::size_t) = nullptr;
  void* (*append)(void*) = nullptr;
  // Maps: entries in ascending key order; the entry of a key, made when missing.
  void (*each)(const void*, void* ctx, EachFn) = nullptr;
  void (*each_mut)(void*, void* ctx, MutEachFn) = nullptr;
  void* (*entry)(void*, std::string_view key) = nullptr;
  // Maps: the value under exactly this key (letter case counts), or null; a tree look-up.
  const void* (*find)(const void*, std::string_view key) = nullptr;

  // Structs: SetDefaults when the record offers it (the `initializer` contract).
  void (*set_defaults)(void*) = nullptr;

  const TypeInfo& Elem() const { return elem(); }
  const RecordInfo& Record() const { return *record(); }
};

// One field of a record, in declaration order.
struct FieldInfo {
  std::string name;  // the declared name, e.g. "EntryPoints"
  Tags tags;
  const TypeInfo& (*type)() = nullptr;
  void* (*get)(void* record) = nullptr;
  const void* (*cget)(const void* record) = nullptr;

  const TypeInfo& Type() const { return type(); }
  bool Embedded() const { return tags.embedded; }
};

struct RecordInfo {
  std::string name;  // e.g. "Router"
  std::vector<FieldInfo> fields;

  // The field of that declared name, compared ignoring letter case; embedded records are not
  // searched. Null when none matches.
  const FieldInfo* FindByName(std::string_view name) const;
};

namespace internal {
// Appends a field to a record's table under construction (Record<T>::Field).
void AddField(RecordInfo& info, const char* name, const TagLiterals& tags, const TypeInfo& (*type)(),
              void* (*get)(void*), const void* (*cget)(const void*));
}  // namespace internal

// The description of record type T, found through the DescribeType(const T*) declared next to
// the record. Container and scalar types are described by field_impl.h.
template <typename T>
const TypeInfo& TypeOf() {
  return DescribeType(static_cast<const T*>(nullptr));
}

// Visits the fields of a record object in order, embedded ones included as themselves.
template <typename Fn>
void VisitFields(const TypeInfo& type, void* object, Fn&& fn) {
  for (const auto& f : type.Record().fields) fn(f, f.get(object));
}
template <typename Fn>
void VisitFields(const TypeInfo& type, const void* object, Fn&& fn) {
  for (const auto& f : type.Record().fields) fn(f, f.cget(object));
}

}  // namespace engine::config::parser
