// Value: the dynamically typed data a text template reads (nil, bool, integer, float, text,
// list, map from text). Records are given as maps: `.Name` looks the key "Name" up.
//
//   Value data = Value::Map{{"Name", "web"}, {"Ports", Value::List{80, 443}}};
//   data.Field("Name")->AsString();  // "web"
//
// Lists and maps are shared immutable storage, so copies are cheap.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::tmpl {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

  enum class Kind {
    kNil,     // no value: prints "<no value>", is false
    kBool,    // true or false
    kInt,     // signed 64-bit integer
    kFloat,   // double
    kString,  // UTF-8 text
    kList,    // ordered values
    kMap,     // text keys, iterated in key order
  };

  Value() = default;
  Value(bool b) : data_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) : data_(static_cast<int64_t>(i)) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(List l) : data_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : data_(std::make_shared<const Map>(std::move(m))) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }

  // Accessors; calling one for another kind returns the zero value of the asked kind.
  bool AsBool() const;
  int64_t AsInt() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const List& AsList() const;
  const Map& AsMap() const;

  // The map entry with that key, or nullptr (also for values that are not maps).
  const Value* Field(std::string_view key) const;

  // The truth of a value in `if`, `with`, `and`, `or`, `not`: false for nil, false, zero,
  // and empty texts, lists and maps.
  bool Truth() const;

  // The default printed form: "<no value>" for nil, "[a b]" for lists, "map[k:v]" for maps,
  // floats in the shortest form that reads back exactly.
  std::string String() const;

  // The kind's name as messages print it ("string", "int", "slice", ...).
  std::string_view KindName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>>
      data_;
};

}  // namespace platform::tmpl
