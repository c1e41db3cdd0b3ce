// JSON values whose numbers keep their decimal text exactly as received, so that large
// integer claims (and the difference between 1 and 1.0) survive into expressions and headers.
//
//   auto v = rawjson::Parse(R"({"n": 12345678901234567890, "g": ["a"]})");
//   v->Find("n")->text;   // "12345678901234567890"
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::jose::rawjson {

enum class Kind {
  kNull,    // JSON null
  kBool,    // true or false, in `boolean`
  kNumber,  // a number, its JSON text in `text`
  kString,  // a string, decoded, in `text`
  kArray,   // `array`
  kObject,  // `object`; a repeated key keeps its last value
};

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;
  std::vector<Value> array;
  std::map<std::string, Value> object;

  bool IsString() const noexcept { return kind == Kind::kString; }
  bool IsObject() const noexcept { return kind == Kind::kObject; }
  // The member `key` of an object, or null for a missing member or a value that is no object.
  const Value* Find(std::string_view key) const;
  // The kind's name as error messages print it ("<nil>" for null).
  std::string_view KindName() const noexcept;

  static Value String(std::string s) {
    Value v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static Value Number(std::string s) {
    Value v;
    v.kind = Kind::kNumber;
    v.text = std::move(s);
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
};

// One JSON value, with nothing but white space after it. Fails naming the offset.
core::Result<Value> Parse(std::string_view text);
// The first JSON value of `text`; what follows it is ignored.
core::Result<Value> ParseFirst(std::string_view text);

// The JSON text of `v` (object members in key order).
std::string Serialize(const Value& v);

}  // namespace platform::jose::rawjson
