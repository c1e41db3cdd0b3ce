/*
 * Builds the field tables of record descriptions and answers look-ups on them. AddField appends
 * one field per call while a description is being built; afterwards fields are found by declared
 * name and their keys read by format name. Kinds are named and grouped here too.
 */
#include "engine/pkg/config/parser/field.h"

#include <strings.h>

namespace engine::config::parser {

// Without a default branch, compilers can warn when a new kind has no name; the last return
// catches values outside the enum.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kInvalid:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kSlice:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kPtr:
      return "ptr";
    case Kind::kStruct:
      return "struct";
    case Kind::kInterface:
      return "interface";
    case Kind::kFunc:
      return "func";
  }
  return "invalid";
}

// Both range tests rely on the enum's order: a kind inserted between kInt and kInt64 would count
// as a signed integer.
bool IsIntKind(Kind kind) { return kind >= Kind::kInt && kind <= Kind::kInt64; }
bool IsUintKind(Kind kind) { return kind >= Kind::kUint && kind <= Kind::kUint64; }

// "-" is tested first, as it would otherwise be returned as the key. With key "tls", an empty
// override gives "tls".
std::string Tags::TOMLKey() const {
  if (toml == "-") return {};
  return toml.empty() ? key : toml;
}

std::string Tags::YAMLKey() const {
  if (yaml == "-") return {};
  return yaml.empty() ? key : yaml;
}

// An unknown name and a key that was not set both give empty text, so callers can't tell them
// apart.
std::string Tags::Get(std::string_view name) const {
  if (name == "json") return JSONKey();
  if (name == "toml") return TOMLKey();
  if (name == "yaml") return YAMLKey();
  if (name == "label") return label;
  if (name == "file") return file;
  if (name == "label-slice-as-struct") return label_slice_as_struct;
  if (name == "description") return description;
  return {};
}

const FieldInfo* RecordInfo::FindByName(std::string_view n) const {
  for (const auto& f : fields) {
    // Sizes are compared first, because strncasecmp looks at n.size() characters: "TLS" would
    // otherwise match "TLSConfig".
    if (f.name.size() == n.size() && strncasecmp(f.name.data(), n.data(), n.size()) == 0) return &f;
  }
  return nullptr;
}

// Call order becomes field order. Appending may move the table, so pointers from FindByName hold
// only once it is complete. The type function is stored uncalled, so that type's description need
// not exist yet.
void internal::AddField(RecordInfo& info, const char* name, const TagLiterals& tags, const TypeInfo& (*type)(),
                        void* (*get)(void*), const void* (*cget)(const void*)) {
  info.fields.push_back(FieldInfo{.name = name,
                                  .tags = {.key = tags.key,
                                           .description = tags.description,
                                           .label = tags.label,
                                           .file = tags.file,
                                           .label_slice_as_struct = tags.label_slice_as_struct,
                                           .toml = tags.toml,
                                           .yaml = tags.yaml,
                                           .always = tags.always,
                                           .toml_omitzero = tags.toml_omitzero,
                                           .embedded = tags.embedded,
                                           .json_skip = tags.json_skip},
                                  .type = type,
                                  .get = get,
                                  .cget = cget});
}

}  // namespace engine::config::parser
