// Builds field descriptions; include it only in the .cpp file that describes a record (it
// instantiates the accessors of every field type there, once).
//
//   OMBRIX_DESCRIBE(Server, "dynamic.Server",
//       .Field<&Server::URL>("URL", {.key = "url"})
//       .Field<&Server::Scheme>("Scheme", {}))   // no key: never in JSON, TOML or YAML
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/pkg/config/parser/field.h"
#include "platform/core/nullable.h"

namespace engine::config::parser {

// Turns C++ member types into TypeInfo tables of small accessor functions, so that code holding
// only a void pointer can read, write and walk a described record. TypeOfAny sorts a type into
// scalar, optional value, slice, map or record; the first four get a function-local static filled
// by the Make functions, while a record goes to the DescribeType that OMBRIX_DESCRIBE defines.
// That macro runs a chain of Record::Field calls and has Finish move the result into static
// storage. Inner types are referred to by the function &TypeOfAny rather than by a finished
// description, which is what lets a record hold a pointer to itself.
template <typename T>
const TypeInfo& TypeOfAny();

namespace internal {

// Selects MakePtr in TypeOfAny: the type holds one value or none. A new pointer-like type needs an
// entry here and a PtrTraits specialisation.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsOptional<platform::core::Box<T>> : std::true_type {};
template <typename T>
struct IsOptional<std::shared_ptr<T>> : std::true_type {};

// Selects MakeSlice. The container must offer value_type, indexing, size, clear and an
// emplace_back that returns the new element.
template <typename T>
struct IsSlice : std::false_type {};
template <typename T>
struct IsSlice<std::vector<T>> : std::true_type {};
template <typename T>
struct IsSlice<platform::core::List<T>> : std::true_type {};

// Selects MakeMap. Only maps with string keys are listed, since the entry and find accessors take
// the key as text.
template <typename T>
struct IsMap : std::false_type {};
template <typename V>
struct IsMap<platform::core::Map<V>> : std::true_type {};
template <typename V>
struct IsMap<std::map<std::string, V, std::less<>>> : std::true_type {};
template <typename V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Maps an integer type to its kind by signedness and width, so long and long long share one kind
// where both have 8 bytes.
template <typename T>
constexpr Kind IntKind() {
  // Must come first: bool is an unsigned type of size 1 and would otherwise be reported as kUint8.
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return Kind::kInt8;
    if constexpr (sizeof(T) == 2) return Kind::kInt16;
    if constexpr (sizeof(T) == 4) return Kind::kInt32;
    return Kind::kInt;
  } else {
    if constexpr (sizeof(T) == 1) return Kind::kUint8;
    if constexpr (sizeof(T) == 2) return Kind::kUint16;
    if constexpr (sizeof(T) == 4) return Kind::kUint32;
    return Kind::kUint;
  }
}

// Fills only the accessors of T's own family: a signed integer gets get_int and set_int but no
// get_uint. Callers therefore have to look at the kind before they pick an accessor.
template <typename T>
TypeInfo MakeScalar() {
  TypeInfo t;
  if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::kBool;
    t.name = "bool";
    t.is_zero = [](const void* p) { return !*static_cast<const bool*>(p); };
    t.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
    t.set_bool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
  } else if constexpr (std::is_integral_v<T>) {
    t.kind = IntKind<T>();
    t.name = std::string(KindName(t.kind));
    t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == 0; };
    if constexpr (std::is_signed_v<T>) {
      t.get_int = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const T*>(p)); };
      // Narrows without a range check, so the caller must have compared the value with the limits
      // of the kind first; 300 would not survive in an 8-bit field.
      t.set_int = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else {
      t.get_uint = [](const void* p) { return static_cast<std::uint64_t>(*static_cast<const T*>(p)); };
      t.set_uint = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = sizeof(T) == 4 ? Kind::kFloat32 : Kind::kFloat64;
    t.name = std::string(KindName(t.kind));
    // Compares by value, so negative zero counts as empty and NaN does not.
    t.is_zero = [](const void* p) { return *static_cast<const T*>(p) == 0; };
    t.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    t.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else {
    static_assert(std::is_same_v<T, std::string>);
    t.kind = Kind::kString;
    t.name = "string";
    t.is_zero = [](const void* p) { return static_cast<const std::string*>(p)->empty(); };
    t.get_string = [](const void* p) { return *static_cast<const std::string*>(p); };
    t.set_string = [](void* p, std::string v) { *static_cast<std::string*>(p) = std::move(v); };
  }
  return t;
}

// What MakePtr needs to know about each optional-like type: the element type, the name prefix and
// how to put a fresh element in place. There is no general definition, so an unlisted type fails
// to compile.
template <typename T>
struct PtrTraits;
template <typename T>
struct PtrTraits<std::optional<T>> {
  using Elem = T;
  static constexpr const char* kPrefix = "*";
  // Replaces whatever value is held with a default-constructed one; callers that want to keep the
  // current value test `has` first.
  static T& Emplace(std::optional<T>& o) { return o.emplace(); }
};
template <typename T>
struct PtrTraits<platform::core::Box<T>> {
  using Elem = T;
  static constexpr const char* kPrefix = "*";
  static T& Emplace(platform::core::Box<T>& o) { return o.emplace(); }
};
template <typename T>
struct PtrTraits<std::shared_ptr<T>> {
  using Elem = std::remove_const_t<T>;
  static constexpr const char* kPrefix = "*";
  static Elem& Emplace(std::shared_ptr<T>& o) {
    // The object is made as non-const and its reference taken before the pointer is moved into
    // `o`, which may only give const access. Other owners of the previous object keep it
    // unchanged.
    auto p = std::make_shared<Elem>();
    Elem& ref = *p;
    o = std::move(p);
    return ref;
  }
};

// Describes a value that may be absent. Only absence counts as zero: an optional<bool> holding
// false is not empty, so JSON writing keeps it.
template <typename P>
TypeInfo MakePtr() {
  using Tr = PtrTraits<P>;
  using E = typename Tr::Elem;
  TypeInfo t;
  t.kind = Kind::kPtr;
  t.elem = &TypeOfAny<E>;
  t.name = std::string(Tr::kPrefix);  // completed lazily by TypeName users; see Describe()
  t.is_zero = [](const void* p) { return !static_cast<bool>(*static_cast<const P*>(p)); };
  t.has = [](const void* p) { return static_cast<bool>(*static_cast<const P*>(p)); };
  t.emplace = [](void* p) -> void* { return &Tr::Emplace(*static_cast<P*>(p)); };
  t.reset = [](void* p) { static_cast<P*>(p)->reset(); };
  // Gives null for an absent value instead of creating one; `emplace` is the accessor that
  // creates. The const_cast matters for shared_ptr<const T>, whose dereference yields a const
  // element.
  t.deref = [](void* p) -> void* {
    auto& o = *static_cast<P*>(p);
    return o ? const_cast<E*>(&*o) : nullptr;
  };
  t.cderef = [](const void* p) -> const void* {
    const auto& o = *static_cast<const P*>(p);
    return o ? &*o : nullptr;
  };
  return t;
}

// Describes a list type. Element addresses point into the container itself, so with a vector an
// address from `at` or `append` may dangle after the next append.
template <typename C>
TypeInfo MakeSlice() {
  using E = typename C::value_type;
  TypeInfo t;
  t.kind = Kind::kSlice;
  t.elem = &TypeOfAny<E>;
  t.name = "[]";
  t.is_zero = [](const void* p) { return static_cast<const C*>(p)->empty(); };
  t.size = [](const void* p) { return static_cast<const C*>(p)->size(); };
  t.at = [](void* p, std::size_t i) -> void* { return &(*static_cast<C*>(p))[i]; };
  t.cat = [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const C*>(p))[i]; };
  t.append = [](void* p) -> void* { return &static_cast<C*>(p)->emplace_back(); };
  // Containers with IsNil tell an absent list from an empty one, and keep that difference through
  // Reset and clear. For the others, such as std::vector, empty and nil are the same state, so an
  // empty vector reports nil.
  if constexpr (requires(const C& c) { c.IsNil(); }) {
    t.is_nil = [](const void* p) { return static_cast<const C*>(p)->IsNil(); };
    t.set_nil = [](void* p) { static_cast<C*>(p)->Reset(); };
    t.set_empty = [](void* p) { static_cast<C*>(p)->clear(); };
  } else {
    t.is_nil = [](const void* p) { return static_cast<const C*>(p)->empty(); };
    t.set_nil = [](void* p) { static_cast<C*>(p)->clear(); };
    t.set_empty = [](void* p) { static_cast<C*>(p)->clear(); };
  }
  return t;
}

// Describes a map with string keys. The nil and empty states follow the same rule as in MakeSlice.
template <typename M>
TypeInfo MakeMap() {
  using V = typename M::mapped_type;
  TypeInfo t;
  t.kind = Kind::kMap;
  t.elem = &TypeOfAny<V>;
  t.key = &TypeOfAny<std::string>;
  t.name = "map[string]";
  t.is_zero = [](const void* p) { return static_cast<const M*>(p)->empty(); };
  t.size = [](const void* p) { return static_cast<const M*>(p)->size(); };
  // Visits entries in the container's own order. The state of the callback travels through `ctx`,
  // which is handed on untouched.
  t.each = [](const void* p, void* ctx, TypeInfo::EachFn fn) {
    for (const auto& [k, v] : *static_cast<const M*>(p)) fn(ctx, k, &v);
  };
  t.each_mut = [](void* p, void* ctx, TypeInfo::MutEachFn fn) {
    for (auto& [k, v] : *static_cast<M*>(p)) fn(ctx, k, &v);
  };
  // Inserts a default value when the key is missing and otherwise returns the existing one, so a
  // lookup that must not change the map has to use `find`.
  t.entry = [](void* p, std::string_view k) -> void* { return &(*static_cast<M*>(p))[std::string(k)]; };
  t.find = [](const void* p, std::string_view k) -> const void* {
    const M& m = *static_cast<const M*>(p);
    // The lambda is called on the spot so that `it` can take the result of whichever lookup
    // compiles: directly by string_view where the map allows it, or else through a temporary
    // string.
    auto it = [&] {
      if constexpr (requires { m.find(k); }) {
        return m.find(k);
      } else {
        return m.find(std::string(k));
      }
    }();
    return it == m.end() ? nullptr : &it->second;
  };
  if constexpr (requires(const M& m) { m.IsNil(); }) {
    t.is_nil = [](const void* p) { return static_cast<const M*>(p)->IsNil(); };
    t.set_nil = [](void* p) { static_cast<M*>(p)->Reset(); };
    t.set_empty = [](void* p) { static_cast<M*>(p)->clear(); };
  } else {
    t.is_nil = [](const void* p) { return static_cast<const M*>(p)->empty(); };
    t.set_nil = [](void* p) { static_cast<M*>(p)->clear(); };
    t.set_empty = [](void* p) { static_cast<M*>(p)->clear(); };
  }
  return t;
}

// Completes container type names once the element's description exists.
inline TypeInfo WithName(TypeInfo t) {
  // Asks for the element's description, which is completed first, so names grow from the inside
  // out: "string" gives "[]string", and an optional test.Leaf in a map gives
  // "map[string]*test.Leaf".
  if (t.elem) t.name += t.elem().name;
  return t;
}

}  // namespace internal

// The description of any field type: scalars, containers, optional values and records.
template <typename T>
const TypeInfo& TypeOfAny() {
  if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    static const TypeInfo t = internal::MakeScalar<T>();
    return t;
  } else if constexpr (internal::IsOptional<T>::value) {
    static const TypeInfo t = internal::WithName(internal::MakePtr<T>());
    return t;
  } else if constexpr (internal::IsSlice<T>::value) {
    static const TypeInfo t = internal::WithName(internal::MakeSlice<T>());
    return t;
  } else if constexpr (internal::IsMap<T>::value) {
    static const TypeInfo t = internal::WithName(internal::MakeMap<T>());
    return t;
  } else {
    // The null pointer is never read; its type alone picks the overload. The call is resolved
    // through T's namespace when the template is instantiated, so OMBRIX_DESCRIBE has to stand in
    // the namespace of the record.
    return DescribeType(static_cast<const T*>(nullptr));
  }
}

// Builds the description of record T, field by field in declaration order. A description is
// one long chain of Field calls; each is a call with constants (the member's accessors and
// the tags' literals), the table is filled out of line.
template <typename T>
class Record {
 public:
  explicit Record(std::string name) { info_.name = std::move(name); }

  // Member is a template argument, so the accessor lambdas need no captures. Fields are added in
  // call order, and a reader that stops at the first match depends on that order.
  template <auto Member>
  Record& Field(const char* name, const TagLiterals& tags) {
    using F = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
    internal::AddField(
        info_, name, tags, &TypeOfAny<F>, [](void* r) -> void* { return &(static_cast<T*>(r)->*Member); },
        [](const void* r) -> const void* { return &(static_cast<const T*>(r)->*Member); });
    return *this;
  }

  // A base record whose fields stand at this record's level (an embedded record).
  template <typename Base>
  Record& Embed(const char* name) {
    // The accessors cast through T to Base, which also shifts the address when Base does not lie
    // at the start of T.
    static_assert(std::is_base_of_v<Base, T>);
    internal::AddField(
        info_, name, {.embedded = true}, &TypeOfAny<Base>,
        [](void* r) -> void* { return static_cast<Base*>(static_cast<T*>(r)); },
        [](const void* r) -> const void* { return static_cast<const Base*>(static_cast<const T*>(r)); });
    return *this;
  }

  // Builds the description into `out` (a function-local static), so its record() accessor can
  // reach the field table.
  static const TypeInfo& Finish(Record&& r, TypeInfo& out, RecordInfo& table) {
    // The table is moved before its name is copied below, because r.info_ no longer holds the name
    // afterwards. The record accessor set by the macro returns the address of this same table.
    table = std::move(r.info_);
    out.kind = Kind::kStruct;
    out.name = table.name;
    // A record never counts as empty, so a keyed record field is written even when all its members
    // are zero.
    out.is_zero = [](const void*) { return false; };
    // The hook is set only for records that have a SetDefaults method; for others it stays as it
    // was, so callers must check it before use.
    if constexpr (requires(T & v) { v.SetDefaults(); }) {
      out.set_defaults = [](void* p) { static_cast<T*>(p)->SetDefaults(); };
    }
    return out;
  }

 private:
  RecordInfo info_;
};

// Defines DescribeType for record T in the current namespace:
//
//   OMBRIX_DESCRIBE(Server, "dynamic.Server",
//       .Field<&Server::URL>("URL", {.key = "url"})
//       .Field<&Server::Scheme>("Scheme", {}))
#define OMBRIX_DESCRIBE(T, NAME, FIELDS)                                                                             \
  const ::engine::config::parser::TypeInfo& DescribeType(const T*) {                                                 \
    static ::engine::config::parser::RecordInfo table;                                                               \
    static ::engine::config::parser::TypeInfo type;                                                                  \
    static const bool done = [] {                                                                                    \
      type.record = []() -> const ::engine::config::parser::RecordInfo* { return &table; };                          \
      ::engine::config::parser::Record<T>::Finish(std::move(::engine::config::parser::Record<T>(NAME) FIELDS), type, \
                                                  table);                                                            \
      return true;                                                                                                   \
    }();                                                                                                             \
    static_cast<void>(done);                                                                                         \
    return type;                                                                                                     \
  }

}  // namespace engine::config::parser
