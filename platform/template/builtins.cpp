/*
 * Runs the template built-ins by name on arguments that are already evaluated. CallBuiltin
 * compares the name with one group of functions after another, checks the argument count and
 * leaves the harder work to Index, Sprintf and Compare. The six comparison functions share
 * Compare, whose result of -1, 0 or 1 each turns into a bool. Errors come back as Results, except
 * in Sprintf, which writes format mistakes into its output.
 */
#include "platform/template/builtins.h"

// GCC 12 reports a false "may be used uninitialized" for the text alternative of Value's variant
// when a Value is moved into a Result, in sanitizer builds only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>

#include <array>

#include "platform/core/quote.h"

namespace platform::tmpl {

using core::Failf;
using core::Result;

namespace {

// "and" and "or" are listed so that IsBuiltin knows them, but CallBuiltin has no branch for them
// and would answer "not defined".
constexpr std::array<std::string_view, 14> kBuiltins = {"and",     "or", "not", "len", "index", "print", "printf",
                                                        "println", "eq", "ne",  "lt",  "le",    "gt",    "ge"};

using platform::core::Quote;

bool IsBasic(const Value& v) {
  auto k = v.kind();
  return k == Value::Kind::kBool || k == Value::Kind::kInt || k == Value::Kind::kFloat || k == Value::Kind::kString;
}

// -1, 0 or 1; an error for values that cannot be ordered against each other.
Result<int> Compare(const Value& a, const Value& b, bool ordered) {
  if (!IsBasic(a) || !IsBasic(b)) {
    return Failf("{} type for comparison", ordered ? "invalid" : "non-comparable");
  }
  // There is no conversion between kinds: comparing an int with a float is an error, not a numeric
  // comparison.
  if (a.kind() != b.kind()) return Failf("incompatible types for comparison");
  switch (a.kind()) {
    case Value::Kind::kBool:
      if (ordered) return Failf("invalid type for comparison");
      // Bools have no order, so 1 here only means "different"; ordered callers were turned away on
      // the line above.
      return a.AsBool() == b.AsBool() ? 0 : 1;
    case Value::Kind::kInt:
      return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    case Value::Kind::kFloat:
      return a.AsFloat() < b.AsFloat() ? -1 : a.AsFloat() > b.AsFloat() ? 1 : 0;
    default:
      // Compares bytes, not letters by language rules, so "Z" sorts before "a".
      return a.AsString().compare(b.AsString()) < 0 ? -1 : a.AsString().compare(b.AsString()) > 0 ? 1 : 0;
  }
}

// Applies the keys one after another, each to the result of the one before: the list [[1, 2], [3]]
// with keys 0 and 1 gives 2. Without keys the first argument comes back unchanged.
Result<Value> Index(std::span<const Value> args) {
  if (args.empty()) return Failf("wrong number of args for index: want at least 1 got 0");
  Value v = args[0];
  for (const Value& key : args.subspan(1)) {
    if (v.kind() == Value::Kind::kList) {
      if (key.kind() != Value::Kind::kInt) return Failf("cannot index slice with {}", key.KindName());
      int64_t i = key.AsInt();
      // The sign is tested first because a negative index cast to size_t would turn into a huge
      // number.
      if (i < 0 || static_cast<size_t>(i) >= v.AsList().size()) {
        return Failf("index out of range: {}", i);
      }
      // The element lives inside v, so it is copied into a temporary before v is overwritten.
      v = Value(v.AsList()[static_cast<size_t>(i)]);
    } else if (v.kind() == Value::Kind::kMap) {
      if (key.kind() != Value::Kind::kString) return Failf("cannot index map with {}", key.KindName());
      const Value* e = v.Field(key.AsString());
      // A missing key gives a default Value, not an error, unlike a list index out of range.
      v = e == nullptr ? Value() : *e;
    } else {
      return Failf("can't index item of type {}", v.KindName());
    }
  }
  return v;
}

}  // namespace

bool IsBuiltin(std::string_view name) {
  for (std::string_view b : kBuiltins) {
    if (b == name) return true;
  }
  return false;
}

// Handles a single character after each %, without flags or widths: "%5d" with 7 takes '5' as an
// unknown verb and gives "%!5(7)d". No path here returns an error.
Result<std::string> Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      // Nothing is consumed here, so each further verb gets its own mark: "%s %s" with only "a"
      // gives "a %!s(MISSING)".
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& a = args[next++];
    switch (verb) {
      case 'v':
      case 's':
      case 'd':
      case 't':
        // These four verbs print alike and don't check the kind, so %d with a text prints the
        // text.
        out += a.String();
        break;
      case 'q':
        out += Quote(a.String());
        break;
      default:
        out += fmt::format("%!{}({})", verb, a.String());
    }
  }
  // Unused arguments are listed at the end: "%s" with "a", "b" and "c" gives "a%!(EXTRA b, c)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t i = next; i < args.size(); ++i) {
      if (i > next) out += ", ";
      out += args[i].String();
    }
    out += ")";
  }
  return out;
}

Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args) {
  // Checks for an exact argument count; it has to pass before args[0] or args[1] is touched.
  auto want = [&](size_t n) -> core::Status {
    if (args.size() != n) {
      return Failf("wrong number of args for {}: want {} got {}", name, n, args.size());
    }
    return {};
  };
  if (name == "not") {
    if (auto s = want(1); !s) return core::Failure(s.error());
    return Value(!args[0].Truth());
  }
  if (name == "len") {
    if (auto s = want(1); !s) return core::Failure(s.error());
    switch (args[0].kind()) {
      case Value::Kind::kString:
        // Counts bytes, so a character that takes several bytes in UTF-8 adds more than 1.
        return Value(args[0].AsString().size());
      case Value::Kind::kList:
        return Value(args[0].AsList().size());
      case Value::Kind::kMap:
        return Value(args[0].AsMap().size());
      default:
        return Failf("len of type {}", args[0].KindName());
    }
  }
  if (name == "index") return Index(args);
  if (name == "print" || name == "println") {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
      bool both_text = i > 0 && args[i].kind() == Value::Kind::kString && args[i - 1].kind() == Value::Kind::kString;
      bool either_text =
          i > 0 && (args[i].kind() == Value::Kind::kString || args[i - 1].kind() == Value::Kind::kString);
      // print puts a space only between two neighbours that are both not texts, println between
      // all of them. The arguments 1, 2, "a", 3 give "1 2a3" with print and "1 2 a 3" plus a
      // newline with println.
      if (i > 0 && (name == "println" || (!both_text && !either_text))) out += ' ';
      out += args[i].String();
    }
    if (name == "println") out += '\n';
    return Value(std::move(out));
  }
  if (name == "printf") {
    if (args.empty() || args[0].kind() != Value::Kind::kString) {
      return Failf("printf needs a format text");
    }
    auto s = Sprintf(args[0].AsString(), args.subspan(1));
    if (!s) return core::Failure(s.error());
    return Value(std::move(*s));
  }
  if (name == "eq" || name == "ne") {
    if (args.size() < 2) return Failf("missing argument for comparison");
    if (name == "ne" && args.size() != 2) return Failf("wrong number of args for ne: want 2");
    // eq accepts several candidates and is true if the first argument equals one of them. It stops
    // at the first match, so eq 1 1 "x" is true, while eq 1 2 "x" reaches the text and fails on
    // the kinds.
    for (const Value& other : args.subspan(1)) {
      auto c = Compare(args[0], other, false);
      if (!c) return core::Failure(c.error());
      if (*c == 0) return Value(name == "eq");
    }
    // Reached when nothing was equal: true for ne, false for eq.
    return Value(name == "ne");
  }
  if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
    if (auto s = want(2); !s) return core::Failure(s.error());
    auto c = Compare(args[0], args[1], true);
    if (!c) return core::Failure(c.error());
    if (name == "lt") return Value(*c < 0);
    if (name == "le") return Value(*c <= 0);
    if (name == "gt") return Value(*c > 0);
    return Value(*c >= 0);
  }
  return Failf("function {:?} not defined", std::string(name));
}

}  // namespace platform::tmpl
