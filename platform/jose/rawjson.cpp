/*
 * Reads JSON by recursive descent and writes it back. The parser keeps a view of the text and one
 * offset, which its methods advance past what they accept; value() chooses a method by the first
 * character, and arrays and objects call value() again one level deeper. Numbers are checked
 * against the grammar but never converted, so the writer can repeat them unchanged. The two entry
 * points differ only in whether text after the first value is an error.
 */
#include "platform/jose/rawjson.h"

#include <fmt/format.h>

#include "platform/core/json_string.h"
#include "platform/core/quote.h"
#include "platform/core/utf8.h"

namespace platform::jose::rawjson {
namespace {

// Nesting deeper than this is refused: the parser recurses once per level.
constexpr int kMaxDepth = 256;

// The text must outlive the parser, which only views it. The values it returns own copies of their
// strings and do not depend on the text.
class parser {
 public:
  explicit parser(std::string_view text) : s_(text) {}

  core::Result<Value> value(int depth) {
    // The top-level value has depth 0, so an array at depth 256 is still read, but anything inside
    // it is refused, scalars included.
    if (depth > kMaxDepth) return fail("nesting too deep");
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    // The character is only looked at here; the method chosen below steps past it.
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        auto str = string();
        if (!str) return core::Failure(str.error());
        return Value::String(std::move(*str));
      }
      case 't':
        return literal("true", Value::Bool(true));
      case 'f':
        return literal("false", Value::Bool(false));
      case 'n':
        return literal("null", Value{});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail(fmt::format("invalid character {:?} looking for beginning of value", c));
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool atEnd() {
    skipSpace();
    return pos_ >= s_.size();
  }
  std::size_t pos() const { return pos_; }

 private:
  core::Failure fail(std::string what) const { return core::Failf("invalid JSON at offset {}: {}", pos_, what); }

  core::Result<Value> literal(std::string_view word, Value v) {
    // Near the end substr gives a shorter view, so "tru" compares unequal without reading too far.
    // What follows the word is left to the caller: in "truex" the x is refused by Parse.
    if (s_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return v;
  }

  core::Result<Value> number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // Returns how many digits it passed; zero means that a required digit is missing.
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < s_.size() && s_[pos_] == '0') {
      // A leading zero is the whole integer part, so "01" yields 0 and leaves the 1 unread.
      ++pos_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    // The slice keeps the sign, the exponent's case and trailing zeros, so "1.0" stays distinct
    // from "1".
    return Value::Number(std::string(s_.substr(start, pos_ - start)));
  }

  // Reads four hex digits, highest first: "00e9" gives 0xE9. On a bad digit the offset has already
  // moved, so a caller that wants to carry on must restore it.
  core::Result<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return fail("invalid escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= unsigned(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    return v;
  }

  // Starts on the opening quote and ends just past the closing one; object() reads member names
  // with it too.
  core::Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      // Without the cast, a signed char would make the bytes of a multi-byte UTF-8 character
      // negative and so refuse them as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as unexpected end of
      // input.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (auto v = core::UnescapeLetter(e, core::EscapeSet::kJSON)) {
        out += *v;
        continue;
      }
      switch (e) {
        case 'u': {
          auto cp = hex4();
          if (!cp) return core::Failure(cp.error());
          unsigned code = *cp;
          // A high surrogate joins only with an escape right behind it: 0xD834 and 0xDD1E give
          // 0x10000 + (0x34 << 10) + 0x11E = 0x1D11E.
          if (code >= 0xD800 && code < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              pos_ = save;
              code = 0xFFFD;
            }
          } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
          }
          core::AppendUTF8(out, code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    return fail("unexpected end of JSON input");
  }

  core::Result<Value> array(int depth) {
    ++pos_;
    Value v;
    v.kind = Kind::kArray;
    skipSpace();
    // The empty array is settled before the loop, so inside it a value must follow every comma and
    // "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      auto item = value(depth + 1);
      if (!item) return item;
      v.array.push_back(std::move(*item));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      char c = s_[pos_++];
      if (c == ']') return v;
      if (c != ',') return fail("expected ',' or ']'");
    }
  }

  core::Result<Value> object(int depth) {
    ++pos_;
    Value v;
    v.kind = Kind::kObject;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      auto key = string();
      if (!key) return core::Failure(key.error());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      auto item = value(depth + 1);
      if (!item) return item;
      // Plain insert would keep the first of two equal names; this keeps the last.
      v.object.insert_or_assign(std::move(*key), std::move(*item));
      skipSpace();
      if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
      char c = s_[pos_++];
      if (c == '}') return v;
      if (c != ',') return fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  // Offset of the next unread byte. It must not pass s_.size(), since substr throws beyond that.
  std::size_t pos_ = 0;
};

void serializeInto(const Value& v, std::string& out) {
  switch (v.kind) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Kind::kNumber:
      // Written without a check, so a number built by hand must already hold valid JSON text.
      out += v.text;
      break;
    case Kind::kString:
      core::AppendJSONString(out, v.text, false);
      break;
    case Kind::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i) out += ',';
        serializeInto(v.array[i], out);
      }
      out += ']';
      break;
    }
    case Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.object) {
        if (!first) out += ',';
        first = false;
        core::AppendJSONString(out, k, false);
        out += ':';
        serializeInto(item, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

// The pointer leads into this value and is good only while the member stays in the map. The map's
// default ordering has no lookup by view, hence the temporary string.
const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

std::string_view Value::KindName() const noexcept {
  switch (kind) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

core::Result<Value> Parse(std::string_view text) {
  parser p(text);
  auto v = p.value(0);
  if (!v) return v;
  // atEnd() has skipped the white space by now, so the offset is that of the stray character: 3
  // for "{} x".
  if (!p.atEnd()) return core::Failf("invalid JSON at offset {}: invalid character after top-level value", p.pos());
  return v;
}

core::Result<Value> ParseFirst(std::string_view text) {
  parser p(text);
  return p.value(0);
}

std::string Serialize(const Value& v) {
  std::string out;
  serializeInto(v, out);
  return out;
}

}  // namespace platform::jose::rawjson
