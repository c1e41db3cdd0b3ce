/*
 * Builds the table of general template functions, mostly for texts and lists. The unary and binary
 * wrappers turn plain functions on strings into Functions that check the argument count first and
 * the kinds next; functions with other needs check their own arguments in a lambda. The value
 * being worked on comes last, as in trimPrefix PREFIX TEXT, so that it can be piped in. Bad
 * arguments give an error that starts with the function's name.
 */
#include "platform/template/generic.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/core/quote.h"
#include "platform/core/strings.h"

namespace platform::tmpl {

namespace {

using core::Failf;
using core::Result;
using Args = std::span<const Value>;

// Returns a pointer into args, without a copy, so it is valid only as long as the arguments are.
// The index counts from 0, but messages count from 1.
Result<const std::string*> textArg(std::string_view fn, Args args, std::size_t i) {
  if (i >= args.size()) return Failf("{}: missing argument {}", fn, i + 1);
  if (args[i].kind() != Value::Kind::kString) {
    return Failf("{}: argument {} is a {}, not a text", fn, i + 1, args[i].KindName());
  }
  return &args[i].AsString();
}

Result<void> wantArgs(std::string_view fn, Args args, std::size_t n) {
  if (args.size() != n) return Failf("{}: wants {} arguments, got {}", fn, n, args.size());
  return {};
}

// A function of one text.
Function unary(std::string name, std::string (*fn)(const std::string&)) {
  // The name is captured by value because the returned function outlives this call. fn is a plain
  // function pointer, so only lambdas without captures can be passed in.
  return [name, fn](Args args) -> Result<Value> {
    if (auto st = wantArgs(name, args, 1); !st) return core::Failure(st.error());
    auto s = textArg(name, args, 0);
    if (!s) return core::Failure(s.error());
    return Value(fn(**s));
  };
}

// A function of two texts: the first argument, then the (possibly piped) subject.
Function binary(std::string name, Value (*fn)(const std::string& arg, const std::string& subject)) {
  return [name, fn](Args args) -> Result<Value> {
    if (auto st = wantArgs(name, args, 2); !st) return core::Failure(st.error());
    auto a = textArg(name, args, 0);
    if (!a) return core::Failure(a.error());
    auto s = textArg(name, args, 1);
    if (!s) return core::Failure(s.error());
    return fn(**a, **s);
  };
}

std::string lower(const std::string& s) { return core::ToLower(s); }
std::string upper(const std::string& s) {
  std::string out = s;
  // The parameter is unsigned char because toupper is undefined for negative values, which bytes
  // above 127 have where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // A text of nothing but blanks ends here; past this point there is a character to keep, so last
  // is found too.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  // Both ends are inclusive, hence the + 1: for "  ab " first is 2 and last is 3, which gives
  // length 2.
  return s.substr(first, last - first + 1);
}

// Decides what "empty" and "default" treat as no value: besides nil and empty texts, lists and
// maps, that includes false and zero.
bool isEmpty(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    case Value::Kind::kString:
      return v.AsString().empty();
    case Value::Kind::kList:
      return v.AsList().empty();
    case Value::Kind::kMap:
      return v.AsMap().empty();
  }
  return true;
}

}  // namespace

// Keeps empty pieces: "a,,b" split at "," gives "a", "" and "b". An empty text gives one empty
// piece, or an empty list if the separator is empty too.
Value SplitList(const std::string& s, const std::string& sep) {
  Value::List out;
  // Splits into single bytes. The search loop below can't handle this case: an empty separator is
  // found at once and start would never advance.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(std::string(1, c));
    return Value(std::move(out));
  }
  std::size_t start = 0;
  for (auto pos = s.find(sep); pos != std::string::npos; pos = s.find(sep, start)) {
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The piece after the last separator, or the whole text if there was none; it is empty when the
  // text ends with a separator.
  out.emplace_back(s.substr(start));
  return Value(std::move(out));
}

FuncMap GenericFuncs() {
  FuncMap f;
  f.emplace("lower", unary("lower", lower));
  f.emplace("upper", unary("upper", upper));
  f.emplace("trim", unary("trim", trim));
  f.emplace("quote", unary("quote", [](const std::string& s) { return core::Quote(s); }));
  f.emplace("trimPrefix", binary("trimPrefix", [](const std::string& p, const std::string& s) {
              // Removes the prefix once, not repeatedly: "a" taken from "aab" leaves "ab".
              // trimSuffix does the same at the other end.
              return Value(s.starts_with(p) ? s.substr(p.size()) : s);
            }));
  f.emplace("trimSuffix", binary("trimSuffix", [](const std::string& p, const std::string& s) {
              return Value(s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s);
            }));
  f.emplace("contains", binary("contains", [](const std::string& p, const std::string& s) {
              // An empty first argument is found in every text, so the result is then true;
              // hasPrefix and hasSuffix behave the same way.
              return Value(s.find(p) != std::string::npos);
            }));
  f.emplace("hasPrefix",
            binary("hasPrefix", [](const std::string& p, const std::string& s) { return Value(s.starts_with(p)); }));
  f.emplace("hasSuffix",
            binary("hasSuffix", [](const std::string& p, const std::string& s) { return Value(s.ends_with(p)); }));
  f.emplace("splitList",
            binary("splitList", [](const std::string& sep, const std::string& s) { return SplitList(s, sep); }));
  f.emplace("replace", [](Args args) -> Result<Value> {
    if (auto st = wantArgs("replace", args, 3); !st) return core::Failure(st.error());
    auto from = textArg("replace", args, 0);
    auto to = textArg("replace", args, 1);
    auto s = textArg("replace", args, 2);
    if (!from) return core::Failure(from.error());
    if (!to) return core::Failure(to.error());
    if (!s) return core::Failure(s.error());
    // Leaves the text unchanged, since an empty search text would match without moving start and
    // the loop would not end.
    if ((*from)->empty()) return Value(**s);
    std::string out;
    const std::string& text = **s;
    std::size_t start = 0;
    for (auto pos = text.find(**from); pos != std::string::npos; pos = text.find(**from, start)) {
      out.append(text, start, pos - start).append(**to);
      // Continues after the match in the original text, so inserted text is not searched again:
      // replacing "a" with "aa" in "ba" gives "baa" and stops.
      start = pos + (*from)->size();
    }
    // The rest after the last match. start may equal the size here, which append accepts and adds
    // nothing for.
    out.append(text, start);
    return Value(std::move(out));
  });
  f.emplace("join", [](Args args) -> Result<Value> {
    if (auto st = wantArgs("join", args, 2); !st) return core::Failure(st.error());
    auto sep = textArg("join", args, 0);
    if (!sep) return core::Failure(sep.error());
    if (args[1].kind() != Value::Kind::kList) return Failf("join: argument 2 is a {}, not a list", args[1].KindName());
    std::string out;
    const auto& items = args[1].AsList();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += **sep;
      // Items of other kinds are joined by their text form; only the separator has to be a text.
      out += items[i].String();
    }
    return Value(std::move(out));
  });
  f.emplace("list", [](Args args) -> Result<Value> { return Value(Value::List(args.begin(), args.end())); });
  f.emplace("first", [](Args args) -> Result<Value> {
    if (args.size() != 1 || args[0].kind() != Value::Kind::kList) return Failf("first: wants one list");
    // front() on an empty list is undefined, so an empty list gives a default Value; last does the
    // same for back().
    return args[0].AsList().empty() ? Value() : args[0].AsList().front();
  });
  f.emplace("last", [](Args args) -> Result<Value> {
    if (args.size() != 1 || args[0].kind() != Value::Kind::kList) return Failf("last: wants one list");
    return args[0].AsList().empty() ? Value() : args[0].AsList().back();
  });
  f.emplace("empty", [](Args args) -> Result<Value> {
    if (args.size() != 1) return Failf("empty: wants 1 argument, got {}", args.size());
    return Value(isEmpty(args[0]));
  });
  // default DEFAULT VALUE: VALUE unless it is empty; a missing piped value counts as empty.
  f.emplace("default", [](Args args) -> Result<Value> {
    if (args.empty() || args.size() > 2) return Failf("default: wants 1 or 2 arguments, got {}", args.size());
    // With one argument there is no value to test, so the default itself is the result. With two,
    // 0 and false also give way to the default: default 5 0 yields 5.
    if (args.size() == 1 || isEmpty(args[1])) return args[0];
    return args[1];
  });
  return f;
}

}  // namespace platform::tmpl
