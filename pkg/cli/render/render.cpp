/*
 * Writes a described struct to a stream as env exports, JSON, TOML or YAML. Struct checks the
 * value and picks the format: env walks the top-level fields directly and JSON uses the parser's
 * own conversion, while TOML and YAML first build a JSON tree with ToTree and then convert it.
 * Keys, omitted fields and embedded structs are settled in that tree, so the two converters deal
 * with JSON kinds only. JSONAsYAML enters at the YAML converter with a tree the caller already
 * has.
 */
#include "pkg/cli/render/render.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <sstream>

#include "engine/pkg/config/parser/field_json.h"
#include "platform/json/json.h"

namespace ombrix::cli::render {

using engine::config::parser::FieldInfo;
using engine::config::parser::Kind;
using engine::config::parser::TypeInfo;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Ok;
using platform::core::Status;

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Strips spaces only, not tabs. For "  A " both b and e are 2, giving one character; a string of
// nothing but spaces finds no b and becomes empty.
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(' ');
  size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Prints one line per bool, integer, float or string field; other kinds, such as structs and
// lists, are passed over without descending into them. An entry in names replaces the variable
// name, exactly "-" drops the field, and a missing or empty entry falls back to FormatName.
void WriteEnv(std::ostream& out, const TypeInfo& type, const void* object, const EnvNames& names) {
  for (const FieldInfo& f : type.Record().fields) {
    auto named = names.find(f.name);
    std::string tag = named == names.end() ? std::string() : named->second;
    if (tag == "-") continue;
    std::string name = Trim(tag.empty() ? FormatName(f.name, "_") : tag);
    const TypeInfo& ft = f.Type();
    const void* p = f.cget(object);
    if (ft.kind == Kind::kBool) {
      out << fmt::format("export {}={}\n", name, ft.get_bool(p));
    } else if (engine::config::parser::IsIntKind(ft.kind)) {
      out << fmt::format("export {}={}\n", name, ft.get_int(p));
    } else if (engine::config::parser::IsUintKind(ft.kind)) {
      out << fmt::format("export {}={}\n", name, ft.get_uint(p));
    } else if (ft.kind == Kind::kFloat32 || ft.kind == Kind::kFloat64) {
      out << fmt::format("export {}={}\n", name, ft.get_float(p));
    } else if (ft.kind == Kind::kString) {
      out << fmt::format("export {}={}\n", name, ft.get_string(p));
    }
  }
}

// JSON text that is safe to embed in HTML, as the standard encoders write it.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// TOML and YAML are written from a JSON value built with that format's keys, so one walk
// serves both encoders.
void ToTree(const TypeInfo& type, const void* p, bool toml, json::value& out);

void FieldsToTree(const TypeInfo& type, const void* object, bool toml, json::object& out) {
  for (const FieldInfo& f : type.Record().fields) {
    const TypeInfo& ft = f.Type();
    const void* p = f.cget(object);
    // An embedded struct adds its fields to the parent's object and gets no key of its own, so
    // this is handled before the key and zero-value tests.
    if (f.Embedded() && ft.kind == Kind::kStruct) {
      FieldsToTree(ft, p, toml, out);
      continue;
    }
    std::string key = toml ? f.tags.TOMLKey() : f.tags.YAMLKey();
    if (key.empty()) continue;
    // Zero values are omitted unless the field is tagged to be always written; a type without a
    // zero test is written too.
    if (!f.tags.always && ft.is_zero && ft.is_zero(p)) continue;
    ToTree(ft, p, toml, out[key]);
  }
}

// A type's text form wins over its kind, then scalars are tried, and only what remains reaches the
// switch. Callers pass in a null value, so an unset pointer simply leaves that null in place.
void ToTree(const TypeInfo& type, const void* p, bool toml, json::value& out) {
  if (type.format_text) {
    out = type.format_text(p);
    return;
  }
  if (engine::config::parser::ScalarToJSON(type, p, out)) return;
  switch (type.kind) {
    case Kind::kPtr:
      if (type.has(p)) ToTree(type.Elem(), type.cderef(p), toml, out);
      return;
    case Kind::kSlice: {
      auto& arr = out.emplace_array();
      for (size_t i = 0; i < type.size(p); ++i) {
        // The new element is filled in place. Its reference stays valid because the recursion
        // writes only inside that element and does not grow this array.
        ToTree(type.Elem(), type.cat(p, i), toml, arr.emplace_back(nullptr));
      }
      return;
    }
    case Kind::kMap: {
      // The callback captures nothing and receives its state through a void pointer, so everything
      // it needs is bundled here.
      struct Ctx {
        const TypeInfo* elem;
        json::object* obj;
        bool toml;
      } ctx{&type.Elem(), &out.emplace_object(), toml};
      type.each(p, &ctx, [](void* c, std::string_view key, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        ToTree(*x->elem, v, x->toml, (*x->obj)[key]);
      });
      return;
    }
    case Kind::kStruct:
      FieldsToTree(type, p, toml, out.emplace_object());
      return;
    default:
      return;
  }
}

// Walks the tree depth first and keeps its key order. Unlike TOML, a null is written out, so its
// key stays visible.
void EmitYAML(YAML::Emitter& e, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object:
      e << YAML::BeginMap;
      for (const auto& [k, item] : v.get_object()) {
        e << YAML::Key << std::string(k) << YAML::Value;
        EmitYAML(e, item);
      }
      e << YAML::EndMap;
      return;
    case json::kind::array:
      e << YAML::BeginSeq;
      for (const auto& item : v.get_array()) EmitYAML(e, item);
      e << YAML::EndSeq;
      return;
    case json::kind::string:
      e << std::string(v.get_string());
      return;
    case json::kind::bool_:
      e << v.get_bool();
      return;
    case json::kind::int64:
      e << v.get_int64();
      return;
    case json::kind::uint64:
      e << v.get_uint64();
      return;
    case json::kind::double_:
      e << v.get_double();
      return;
    case json::kind::null:
      e << YAML::Null;
      return;
  }
}

void AddTOML(toml::table& table, std::string_view key, const json::value& v);

// Null items are skipped, which shortens the array: [1, null, 2] becomes [1, 2].
toml::array TOMLArray(const json::array& arr) {
  toml::array out;
  for (const auto& item : arr) {
    switch (item.kind()) {
      case json::kind::object: {
        toml::table t;
        for (const auto& [k, x] : item.get_object()) AddTOML(t, k, x);
        out.push_back(std::move(t));
        break;
      }
      case json::kind::array:
        out.push_back(TOMLArray(item.get_array()));
        break;
      case json::kind::string:
        out.push_back(std::string(item.get_string()));
        break;
      case json::kind::bool_:
        out.push_back(item.get_bool());
        break;
      case json::kind::int64:
        out.push_back(item.get_int64());
        break;
      case json::kind::uint64:
        out.push_back(static_cast<int64_t>(item.get_uint64()));
        break;
      case json::kind::double_:
        out.push_back(item.get_double());
        break;
      case json::kind::null:
        break;
    }
  }
  return out;
}

void AddTOML(toml::table& table, std::string_view key, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      // Filled completely before the insert, which moves it into the parent.
      toml::table t;
      for (const auto& [k, x] : v.get_object()) AddTOML(t, k, x);
      table.insert(key, std::move(t));
      return;
    }
    case json::kind::array:
      table.insert(key, TOMLArray(v.get_array()));
      return;
    case json::kind::string:
      table.insert(key, std::string(v.get_string()));
      return;
    case json::kind::bool_:
      table.insert(key, v.get_bool());
      return;
    case json::kind::int64:
      table.insert(key, v.get_int64());
      return;
    case json::kind::uint64:
      table.insert(key, static_cast<int64_t>(v.get_uint64()));
      return;
    case json::kind::double_:
      table.insert(key, v.get_double());
      return;
    case json::kind::null:
      return;  // TOML has no null: the key is left out
  }
}

}  // namespace

// The emitter does not end the document with a newline, so one is added.
std::string JSONAsYAML(const json::value& value) {
  YAML::Emitter e;
  EmitYAML(e, value);
  return std::string(e.c_str()) + "\n";
}

// Uppercases the name and puts the separator where words meet. With "_", "SocketPath" becomes
// SOCKET_PATH: the "t" before "P" is written with a separator after it. "HTTPServer" becomes
// HTTP_SERVER: the "S" before "e" gets one in front, while the run of capitals stays together.
std::string FormatName(std::string_view name, std::string_view separator) {
  std::string out;
  if (name.size() < 2) {
    for (char c : name) out += Upper(c);
    return out;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    char n = i + 1 < name.size() ? name[i + 1] : '\0';
    bool boundary = (IsUpper(c) && IsLower(n)) || (IsLower(c) && IsUpper(n));
    // Stops a double separator. In "SocketPath" the "t" has already added one, and "P" before "a"
    // is a boundary as well.
    bool after_sep =
        out.size() >= separator.size() && std::string_view(out).substr(out.size() - separator.size()) == separator;
    if (i > 0 && !after_sep && boundary) {
      if (IsUpper(c)) {
        out += separator;
        out += c;
      } else {
        out += Upper(c);
        out += separator;
      }
    } else {
      out += Upper(c);
    }
  }
  return out;
}

// Rejects unsuitable values before anything is written to out. The format name has to match
// exactly, case included; an unknown one is an error.
Status Struct(std::string_view format, std::ostream& out, engine::config::parser::Element value,
              const EnvNames& env_names) {
  if (value.type == nullptr) return Failf("cannot nil");
  const TypeInfo* type = value.type;
  const void* object = value.object;
  if (object == nullptr) return Failf("cannot render nil");
  // Follows one pointer only, so a pointer to a pointer fails the struct check below.
  if (type->kind == Kind::kPtr) {
    if (!type->has(object)) return Failf("cannot render nil");
    object = type->cderef(object);
    type = &type->Elem();
  }
  if (type->kind != Kind::kStruct) {
    std::string kind(engine::config::parser::KindName(type->kind));
    return Failf("type {:?} is not a struct", kind);
  }

  if (format == "env") {
    WriteEnv(out, *type, object, env_names);
    return Ok();
  }
  if (format == "json") {
    json::value v;
    engine::config::parser::ToJSON(*type, object, v);
    out << EscapeHTML(json::serialize(v)) << '\n';
    return out ? Ok() : Failf("unable to write JSON");
  }
  if (format == "toml") {
    json::value v;
    ToTree(*type, object, true, v);
    toml::table table;
    // The root table is filled directly, since a TOML document is itself a table and has no key to
    // sit under.
    for (const auto& [k, x] : v.get_object()) AddTOML(table, k, x);
    std::ostringstream buffer;
    buffer << table << '\n';
    out << buffer.str();
    return out ? Ok() : Failf("unable to write TOML");
  }
  if (format == "yaml") {
    json::value v;
    ToTree(*type, object, false, v);
    YAML::Emitter e;
    EmitYAML(e, v);
    // Emitter errors are checked before the text goes out, so a failed conversion writes nothing.
    if (!e.good()) return Failf("{}", e.GetLastError());
    out << e.c_str() << '\n';
    return out ? Ok() : Failf("unable to write YAML");
  }
  return Failf("no renderer found for {:?}", std::string(format));
}

}  // namespace ombrix::cli::render
