/*
 * Turns the texts of a bound node tree into typed values inside a record. Fill enters at the root
 * and FillValue picks a writer by the type's kind; the writers for references, records, lists and
 * maps find or create the target place and call FillValue again for what lies beneath, until
 * SetScalar parses a text. The tree must be bound first, because fields are found through
 * FieldName and an unbound root is refused. The first error stops the walk.
 */
#include "engine/pkg/config/parser/filler.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// The number readers' errors quote the text and tell a syntax error from a value out of range;
// they also name the node so that a user finds the setting.
Status SyntaxError(std::string_view text, std::string_view node) {
  return Failf("parsing \"{}\" for {}: invalid syntax", text, node);
}
Status RangeError(std::string_view text, std::string_view node) {
  return Failf("parsing \"{}\" for {}: value out of range", text, node);
}

Result<bool> ParseBool(std::string_view s, std::string_view node) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Failure(SyntaxError(s, node).error());
}

// Empty text counts as no digits, so "" and a lone "-" become syntax errors. Once this holds,
// std::from_chars reads the whole text and overflow is the one error its callers must look for.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Bits(Kind k) {
  switch (k) {
    case Kind::kInt8:
    case Kind::kUint8:
      return 8;
    case Kind::kInt16:
    case Kind::kUint16:
      return 16;
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kFloat32:
      return 32;
    default:
      return 64;
  }
}

// Signed decimal integer: an optional sign and digits only, within `bits`.
Result<int64_t> ParseInt(std::string_view s, int bits, std::string_view node) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return Failure(SyntaxError(s, node).error());
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The magnitude is checked apart from the sign because the negative side reaches one further.
  // With 8 bits the limit is 128: 127 and -128 pass, 128 and -129 are out of range.
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (ec == std::errc::result_out_of_range || (neg ? u > limit : u >= limit)) {
    return Failure(RangeError(s, node).error());
  }
  // Negation is done on the unsigned value: a magnitude of 2^63 wraps to itself and converts to
  // the smallest int64_t, where a signed negation would overflow.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<uint64_t> ParseUint(std::string_view s, int bits, std::string_view node) {
  if (!AllDigits(s)) return Failure(SyntaxError(s, node).error());
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  // The width is tested before the shift, since shifting a 64-bit value by 64 is undefined; for 64
  // bits the overflow reported by std::from_chars is the whole check.
  if (ec == std::errc::result_out_of_range || (bits < 64 && u >= (uint64_t{1} << bits))) {
    return Failure(RangeError(s, node).error());
  }
  return u;
}

Result<double> ParseFloat(std::string_view s, int bits, std::string_view node) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') {
    return Failure(SyntaxError(s, node).error());
  }
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // Text left over after the number, as in "1.5x", is a syntax error. This is tested before the
  // range so that "1e999x" is reported as malformed and "1e999" as out of range.
  if (p != body.data() + body.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Failure(SyntaxError(s, node).error());
  }
  if (ec == std::errc::result_out_of_range) return Failure(RangeError(s, node).error());
  // The text is read as a double, so a 32-bit target needs its own limit: 1e39 is a finite double
  // but exceeds the largest float, about 3.4e38. Infinity is let through.
  if (bits == 32 && std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return Failure(RangeError(s, node).error());
  }
  return d;
}

// Durations: a bare integer counts `unit`s; anything else is a duration text.
Status SetDuration(const TypeInfo& type, void* place, std::string_view text, int64_t unit, std::string_view node) {
  if (auto n = ParseInt(text, 64, node); n) {
    int64_t ns = 0;
    // With seconds as the unit, 9223372036 still fits in 63 bits once multiplied by 1'000'000'000,
    // while 9223372037 overflows.
    if (__builtin_mul_overflow(*n, unit, &ns)) {
      return Failf("duration \"{}\" out of range: more than 2^63-1 nanoseconds", text);
    }
    type.set_int(place, ns);
    return {};
  }
  if (type.parse_text != nullptr && unit != 1) return type.parse_text(place, text);
  auto d = ParseDurationText(text);
  if (!d) return Failure(d.error());
  type.set_int(place, *d);
  return {};
}

}  // namespace

Status SetScalar(const TypeInfo& type, void* place, std::string_view text, std::string_view node) {
  Kind k = type.kind;
  if (k == Kind::kBool) {
    auto b = ParseBool(text, node);
    if (!b) return Failure(b.error());
    type.set_bool(place, *b);
    return {};
  }
  if (IsIntKind(k)) {
    // Durations have an integer kind, so they are singled out before the plain integer reader,
    // which would reject "1m30s". A bare "10" is stored as 10'000'000'000 for the first sort and
    // as 10 for the second.
    if (IsDuration(type)) return SetDuration(type, place, text, 1'000'000'000, node);
    if (IsPlainDuration(type)) return SetDuration(type, place, text, 1, node);
    auto n = ParseInt(text, Bits(k), node);
    if (!n) return Failure(n.error());
    type.set_int(place, *n);
    return {};
  }
  if (IsUintKind(k)) {
    auto n = ParseUint(text, Bits(k), node);
    if (!n) return Failure(n.error());
    type.set_uint(place, *n);
    return {};
  }
  if (k == Kind::kFloat32 || k == Kind::kFloat64) {
    auto d = ParseFloat(text, Bits(k), node);
    if (!d) return Failure(d.error());
    type.set_float(place, *d);
    return {};
  }
  if (k == Kind::kString) {
    type.set_string(place, std::string(text));
    return {};
  }
  return Failf("unsupported type: {}", type.name);
}

Status Filler::Fill(Element element, const Node* node) const {
  if (!element || node == nullptr) return {};
  // A tree that Metadata::Add has not bound still has the default kind at its root and stops here.
  if (node->Kind == Kind::kInvalid) return Failf("missing node type: {}", node->Name);
  return FillValue(*element.type, element.object, *node);
}

Status Filler::FillValue(const TypeInfo& type, void* place, const Node& node) const {
  // Tested before any writer runs, so a switched-off optional record is not even created.
  if (node.Disabled) return {};
  switch (type.kind) {
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kFloat32:
    case Kind::kFloat64:
    case Kind::kString:
      return SetScalar(type, place, node.Value, node.Name);
    case Kind::kMap:
      return SetMap(type, place, node);
    case Kind::kPtr:
      return SetPtr(type, place, node);
    case Kind::kSlice:
      return SetSlice(type, place, node);
    case Kind::kStruct:
      return SetStruct(type, place, node);
    default:
      return {};
  }
}

Status Filler::SetPtr(const TypeInfo& type, void* place, const Node& node) const {
  // Only an absent record is created with defaults; a present one keeps its values and takes the
  // new ones on top.
  if (!type.has(place)) InitNewValue(type, place);
  return FillValue(type.Elem(), type.deref(place), node);
}

Status Filler::SetStruct(const TypeInfo& type, void* place, const Node& node) const {
  for (const Node& child : node.Children) {
    // The declared name stored by the binding pass is used, since the source may have written
    // another letter case or the `label-slice-as-struct` name.
    FieldPlace f = FindFieldByName(type, place, child.FieldName);
    if (f.field == nullptr) {
      return Failf("field not found, node: {} ({})", child.Name, child.FieldName);
    }
    if (auto st = FillValue(f.field->Type(), f.place, child); !st) return st;
  }
  return {};
}

Status Filler::SetSlice(const TypeInfo& type, void* place, const Node& node) const {
  const TypeInfo& et = type.Elem();
  if (IsRecordLike(et)) return SetSliceStruct(type, place, node);
  // Leaves before set_empty, so an empty text keeps the items already in the list.
  if (node.Value.empty()) return {};

  std::vector<std::string_view> pieces;
  std::string_view rest = node.Value;
  while (true) {
    size_t comma = rest.find(',');
    pieces.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  type.set_empty(place);
  // The list gets its full length before any element is written, so no element place is held
  // across an append that could move it.
  for (size_t i = 0; i < pieces.size(); ++i) type.append(place);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (auto st = SetScalar(et, type.at(place, i), piece, node.Name); !st) return st;
  }
  return {};
}

Status Filler::SetSliceStruct(const TypeInfo& type, void* place, const Node& node) const {
  if (ListAsRecord && node.Tag != nullptr && !node.Tag->label_slice_as_struct.empty()) {
    return SetSliceAsStruct(type, place, node);
  }
  const TypeInfo& et = type.Elem();
  type.set_empty(place);
  // One element per child, in child order; the index in the child's name is not read, so a lone
  // "[5]" gives one element.
  for (size_t i = 0; i < node.Children.size(); ++i) InitNewValue(et, type.append(place));
  for (size_t i = 0; i < node.Children.size(); ++i) {
    if (auto st = FillValue(et, type.at(place, i), node.Children[i]); !st) return st;
  }
  return {};
}

Status Filler::SetSliceAsStruct(const TypeInfo& type, void* place, const Node& node) const {
  // The binding pass lets a list node without children through, so a bare text for such a list is
  // caught here.
  if (node.Children.empty()) return Failf("invalid slice: node {}", node.Name);
  const TypeInfo& et = type.Elem();
  type.set_empty(place);
  void* elem = type.append(place);
  InitNewValue(et, elem);
  // The list node itself is handed on, because its children name the fields of the single element.
  return FillValue(et, elem, node);
}

Status Filler::SetMap(const TypeInfo& type, void* place, const Node& node) const {
  if (type.is_nil(place)) type.set_empty(place);
  const TypeInfo& vt = type.Elem();
  for (const Node& child : node.Children) {
    // The question comes before the entry is fetched. An existing entry is then reset, so it ends
    // up with defaults plus the new values, while entries the tree does not name stay.
    bool existed = MapContains(type, place, child.Name);
    void* value = type.entry(place, child.Name);
    if (existed) ResetValue(vt, value);
    InitNewValue(vt, value);
    if (auto st = FillValue(vt, value, child); !st) return st;
  }
  return {};
}

}  // namespace engine::config::parser
