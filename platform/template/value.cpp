/*
 * Implements the checked accessors, truth test, printing and comparison of the dynamic Value.
 * Everything dispatches on kind(), which is the index of the variant's active alternative, so the
 * Kind enumerators and the variant's types must stay in the same order. The accessors never
 * convert or fail: a mismatch yields a zero value, and callers who need to tell the difference
 * check kind() first.
 */
#include "platform/template/value.h"

#include <fmt/format.h>

namespace platform::tmpl {

namespace {
// The accessors below return references, so a mismatch needs an object that outlives the call;
// these shared empties serve every such call.
const std::string kEmptyString;
const Value::List kEmptyList;
const Value::Map kEmptyMap;
}  // namespace

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

int64_t Value::AsInt() const {
  const int64_t* i = std::get_if<int64_t>(&data_);
  return i == nullptr ? 0 : *i;
}

// An integer is not widened: a Value holding 8080 gives 0 here.
double Value::AsFloat() const {
  const double* d = std::get_if<double>(&data_);
  return d == nullptr ? 0 : *d;
}

const std::string& Value::AsString() const {
  const std::string* s = std::get_if<std::string>(&data_);
  return s == nullptr ? kEmptyString : *s;
}

const Value::List& Value::AsList() const {
  const auto* l = std::get_if<std::shared_ptr<const List>>(&data_);
  return l == nullptr ? kEmptyList : **l;
}

const Value::Map& Value::AsMap() const {
  const auto* m = std::get_if<std::shared_ptr<const Map>>(&data_);
  return m == nullptr ? kEmptyMap : **m;
}

// The pointer leads into the shared map and stays valid only while some Value still holds that
// map.
const Value* Value::Field(std::string_view key) const {
  if (kind() != Kind::kMap) return nullptr;
  const Map& m = AsMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

bool Value::Truth() const {
  switch (kind()) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return AsBool();
    case Kind::kInt:
      return AsInt() != 0;
    case Kind::kFloat:
      return AsFloat() != 0;
    case Kind::kString:
      return !AsString().empty();
    case Kind::kList:
      return !AsList().empty();
    case Kind::kMap:
      return !AsMap().empty();
  }
  return false;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kBool:
      return AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(AsInt());
    case Kind::kFloat:
      return fmt::format("{}", AsFloat());
    case Kind::kString:
      return AsString();
    case Kind::kList: {
      std::string out = "[";
      bool first = true;
      for (const Value& v : AsList()) {
        if (!first) out += ' ';
        first = false;
        out += v.String();
      }
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      bool first = true;
      // std::map iterates in key order, so the text does not depend on insertion order: b=2, a=1
      // prints as "map[a:1 b:2]".
      for (const auto& [k, v] : AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.String();
      }
      return out + "]";
    }
  }
  return {};
}

std::string_view Value::KindName() const {
  switch (kind()) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
  }
  return "invalid";
}

// Kinds must match first, so the integer 1 and the float 1.0 are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kList:
      // Compares the elements, recursing through this operator. Comparing data_ would compare the
      // shared pointers, making two separately built but equal lists differ.
      return a.AsList() == b.AsList();
    case Value::Kind::kMap:
      return a.AsMap() == b.AsMap();
    default:
      return a.data_ == b.data_;
  }
}

}  // namespace platform::tmpl
