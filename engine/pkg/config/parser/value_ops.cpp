/*
 * Works on values known only by their TypeInfo, reading and changing them through the functions
 * that the type description carries. The two field searches walk a record in declaration order and
 * descend into embedded records; the writing one first uses the reading one as a search over types
 * alone, so that it creates an embedded optional record only when the field is inside it.
 * InitNewValue brings a value to its defaults and ResetValue to zero, which are different states.
 * The duration functions convert between text and nanosecond counts. Nothing here keeps state
 * between calls.
 */
#include "engine/pkg/config/parser/value_ops.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Result;
using platform::core::Status;

bool IsStruct(const TypeInfo& type) { return type.kind == Kind::kStruct; }

// The order of the test matters: Elem() is asked for only once the kind is known to be kPtr.
bool IsPtrToStruct(const TypeInfo& type) { return type.kind == Kind::kPtr && type.Elem().kind == Kind::kStruct; }

bool IsRecordLike(const TypeInfo& type) { return IsStruct(type) || IsPtrToStruct(type); }

namespace {
// Only ASCII letters change, whatever the locale. The bytes of other UTF-8 characters pass
// through, so accented letters in different case do not compare equal.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// An empty prefix matches any text, the empty one included.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// The name must match exactly, case included, and the first match wins, so a field of an embedded
// record hides a later field of the outer record with the same name. The record must not be null,
// because places are computed before names are compared.
FieldPlace FindFieldByName(const TypeInfo& type, void* record, std::string_view field_name) {
  if (!IsStruct(type)) return {};
  for (const FieldInfo& f : type.Record().fields) {
    const TypeInfo& ft = f.Type();
    if (f.Embedded() && IsRecordLike(ft)) {
      void* inner = f.get(record);
      if (ft.kind == Kind::kPtr) {
        // Only create an embedded optional record when the field is really inside it.
        ConstRef probe = FindConstFieldByName(ft.Elem(), nullptr, field_name);
        // The probe ran with a null record, so even a hit has a null object. The type must be
        // tested here: ConstRef's bool conversion would be false for every hit.
        if (probe.type == nullptr) continue;
        // A record that is already present is kept, so fields set earlier survive. It has to exist
        // before deref is called on it.
        if (!ft.has(inner)) InitNewValue(ft, inner);
        inner = ft.deref(inner);
        return FindFieldByName(ft.Elem(), inner, field_name);
      }
      if (FieldPlace found = FindFieldByName(ft, inner, field_name); found.field != nullptr) {
        return found;
      }
      continue;
    }
    if (f.name == field_name) return {&f, f.get(record)};
  }
  return {};
}

// With a null record only the type is searched (the result's object stays null).
ConstRef FindConstFieldByName(const TypeInfo& type, const void* record, std::string_view field_name) {
  if (!IsStruct(type)) return {};
  for (const FieldInfo& f : type.Record().fields) {
    const TypeInfo& ft = f.Type();
    const void* place = record == nullptr ? nullptr : f.cget(record);
    if (f.Embedded() && IsRecordLike(ft)) {
      const TypeInfo* inner_type = &ft;
      if (ft.kind == Kind::kPtr) {
        inner_type = &ft.Elem();
        // A null place is carried down, so the search goes on over the types inside an embedded
        // optional record even when there is no object to point at.
        place = place == nullptr ? nullptr : ft.cderef(place);
      }
      ConstRef found = FindConstFieldByName(*inner_type, place, field_name);
      if (found.type != nullptr) return found;
      continue;
    }
    if (f.name == field_name) return {&ft, place};
  }
  return {};
}

// Only the defaults of the value itself, or of the record it holds, are run; fields are not
// visited. A plain record is not cleared first, so one that was already used keeps whatever its
// defaults do not overwrite.
void InitNewValue(const TypeInfo& type, void* place) {
  if (type.kind == Kind::kPtr) {
    void* held = type.emplace(place);
    if (type.Elem().set_defaults != nullptr) type.Elem().set_defaults(held);
    return;
  }
  if (type.set_defaults != nullptr) type.set_defaults(place);
}

void ResetValue(const TypeInfo& type, void* place) {
  switch (type.kind) {
    case Kind::kBool:
      type.set_bool(place, false);
      return;
    case Kind::kString:
      type.set_string(place, std::string());
      return;
    case Kind::kPtr:
      type.reset(place);
      return;
    case Kind::kSlice:
    case Kind::kMap:
      type.set_empty(place);
      return;
    case Kind::kStruct:
      // Each field goes to zero, not to its default: an optional field becomes absent and a string
      // empty. Call InitNewValue afterwards if the defaults are wanted.
      for (const FieldInfo& f : type.Record().fields) ResetValue(f.Type(), f.get(place));
      return;
    default:
      // Number kinds are told apart by which setter their type carries. A kind with none of the
      // three is left unchanged.
      if (type.set_int != nullptr) type.set_int(place, 0);
      if (type.set_uint != nullptr) type.set_uint(place, 0);
      if (type.set_float != nullptr) type.set_float(place, 0);
      return;
  }
}

ConstRef MapLookup(const TypeInfo& type, const void* map, std::string_view key) {
  const void* found = type.find(map, key);
  if (found == nullptr) return {};
  return {&type.Elem(), found};
}

bool MapContains(const TypeInfo& type, const void* map, std::string_view key) {
  return static_cast<bool>(MapLookup(type, map, key));
}

// By kind both durations are plain 64-bit integers, so only the described name separates them.
// Describing the type under another name would make this test false.
bool IsDuration(const TypeInfo& type) { return type.kind == Kind::kInt64 && type.name == "types.Duration"; }

bool IsPlainDuration(const TypeInfo& type) { return type.kind == Kind::kInt64 && type.name == "time.Duration"; }

namespace {

// Go's compact duration text: the fraction without trailing zeros.
std::string FormatFraction(uint64_t v, int prec, std::string_view unit) {
  // Takes prec digits off the low end and leaves the whole part. With v = 1050000 and prec = 6,
  // four zeros are dropped, then 5 and the next 0 are kept, giving "1.05" before the unit.
  uint64_t whole = v;
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = whole % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    whole /= 10;
  }
  std::string out = std::to_string(whole);
  if (!frac.empty()) out += "." + frac;
  return out + std::string(unit);
}

}  // namespace

std::string FormatDuration(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Negating the smallest int64_t would overflow. Adding 1 first makes the negation fit, and the
  // missing 1 is put back once the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFraction(u, 3, "µs");
    } else {
      out = FormatFraction(u, 6, "ms");
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t nanos = u % 1'000'000'000ULL;
    uint64_t hours = secs / 3600;
    uint64_t minutes = (secs / 60) % 60;
    // Seconds below a minute are joined with the nanoseconds again so that they print as one
    // number. 90'500'000'000 gives 1 minute and 30'500'000'000, hence "1m30.5s".
    std::string s = FormatFraction((secs % 60) * 1'000'000'000ULL + nanos, 9, "s");
    if (hours > 0) {
      // Minutes are written even when zero, so one hour reads "1h0m0s".
      out = fmt::format("{}h{}m{}", hours, minutes, s);
    } else if (minutes > 0) {
      out = fmt::format("{}m{}", minutes, s);
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

Result<int64_t> ParseDurationText(std::string_view text) {
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a lone zero may go without a unit; "+0" and "-0" also end here because the sign is
  // already removed.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::string_view whole = s.substr(0, i);
    std::string_view frac;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      frac = s.substr(i + 1, j - i - 1);
      i = j;
    }
    // One side of the point is enough: ".5s" and "1.s" are both read, a point alone is not.
    if (whole.empty() && frac.empty()) return invalid();
    // A unit runs up to the next digit or point, which is how "2h45m" splits into two parts. Parts
    // are summed in any order.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Failf("time: missing unit in duration \"{}\"", text);
    long double scale = 0;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      scale = 1e3;
    } else if (unit == "ms") {
      scale = 1e6;
    } else if (unit == "s") {
      scale = 1e9;
    } else if (unit == "m") {
      scale = 60e9;
    } else if (unit == "h") {
      scale = 3600e9;
    } else {
      return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    }
    long double value = 0;
    for (char c : whole) value = value * 10 + (c - '0');
    long double f = 0.1L;
    for (char c : frac) {
      value += (c - '0') * f;
      f /= 10;
    }
    total += value * scale;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Fractions are built from multiples of a tenth that binary numbers cannot hold exactly, so the
  // sum is rounded; cutting it off could lose a nanosecond.
  auto n = static_cast<int64_t>(std::llround(total));
  return neg ? -n : n;
}

// Checks one level only: a list of lists or of maps is refused, but the values of a map and the
// fields of a record are not looked into.
Status IsSupportedType(const TypeInfo& type) {
  if (type.kind == Kind::kSlice) {
    Kind k = type.Elem().kind;
    bool ok = k == Kind::kBool || IsIntKind(k) || IsUintKind(k) || k == Kind::kFloat32 || k == Kind::kFloat64 ||
              k == Kind::kPtr || k == Kind::kString || k == Kind::kStruct;
    if (!ok) return Failf("unsupported slice type: {}", type.name);
  }
  if (type.kind == Kind::kMap && type.key().kind != Kind::kString) {
    return Failf("unsupported map key type: {}", type.key().name);
  }
  if (type.kind == Kind::kFunc) return Failf("unsupported type: {}", type.name);
  return {};
}

}  // namespace engine::config::parser
