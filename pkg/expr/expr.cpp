/*
 * Compiles a text expression over claims into a predicate, and reads claims by dotted path to fill
 * request headers. Parse runs three stages: the lexer makes a token list ending in kEOF, the
 * parser builds a tree from it, and evalExpr turns the tree into nested closures; the first error
 * ends the work. The parser accepts more than evalExpr supports, so many unsupported forms are
 * refused by name and not as bad syntax. Resolve looks claims up for both the predicates and
 * PluckClaims, whose result ForwardClaims writes. Predicates own copies of their strings and need
 * neither the expression text nor the tree.
 */
#include "pkg/expr/expr.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <optional>
#include <variant>

#include "platform/core/quote.h"
#include "platform/core/strings.h"
#include "platform/core/utf8.h"
#include "platform/http/header.h"

namespace ombrix::expr {
namespace {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::jose::rawjson::Kind;

// ---- tokens ----

enum class Tok {
  kEOF,
  kIdent,
  kString,  // double-quoted, value unescaped
  kRaw,     // back-quoted
  kChar,    // single-quoted
  kNumber,
  kOp,  // any operator or delimiter, its text in `text`
};

// The line and column are those of the token's first character, counted from 1. Columns count
// bytes, so a two-byte character moves the next token by two.
struct token {
  Tok kind = Tok::kEOF;
  std::string text;  // as written, except strings (their value)
  int line = 1;
  int col = 1;
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits an expression into tokens. A line break after an operator, a comma or an opening
// parenthesis continues the expression; any other one ends it.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  // Each call to next gets the token before it, since that decides what a line break means. The
  // list returned always ends with exactly one kEOF, which the parser relies on to stop.
  Result<std::vector<token>> All() {
    std::vector<token> out;
    for (;;) {
      auto t = next(out.empty() ? nullptr : &out.back());
      if (!t) return Failure(t.error());
      out.push_back(std::move(*t));
      if (out.back().kind == Tok::kEOF) return out;
    }
  }

 private:
  Failure syntax(int line, int col, std::string_view what) const { return Failf("{}:{}: {}", line, col, what); }

  // Gives a zero byte past the end, which is no letter, digit or quote. A zero byte inside the
  // text looks the same, so loops that run to a closing quote also test the position.
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }
  // The position must be inside the text, since the character is read without a check. All
  // movement goes through here, or the line and column in errors would drift.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }

  // Only these five texts carry an expression over a line break; a break after "==" or "+" ends
  // it. At the start there is no previous token, so leading blank lines are skipped.
  static bool continues(const token* prev) {
    if (!prev) return true;
    if (prev->kind != Tok::kOp) return false;
    return prev->text == "&&" || prev->text == "||" || prev->text == "!" || prev->text == "," || prev->text == "(";
  }

  Result<token> next(const token* prev) {
    for (;;) {
      while (pos_ < s_.size() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) advance();
      if (pos_ < s_.size() && peek() == '\n') {
        if (continues(prev)) {
          advance();
          continue;
        }
        // The line break ends the expression: only blanks may follow.
        int line = line_, col = col_;
        while (pos_ < s_.size() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) advance();
        // A closing parenthesis on its own line fails here, because the argument before it has
        // already ended the expression. With a comma after that argument the break is allowed.
        if (pos_ < s_.size()) return syntax(line_, col_, "expected end of expression after line break");
        // The end is reported at the line break, not after the trailing blanks, so an error about
        // a missing part points at the line that lacks it.
        return token{Tok::kEOF, "", line, col};
      }
      break;
    }
    token t{Tok::kEOF, "", line_, col_};
    if (pos_ >= s_.size()) return t;
    char c = peek();
    if (isLetter(c)) {
      std::size_t start = pos_;
      while (isLetter(peek()) || isDigit(peek())) advance();
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    // A dot starts a number only when a digit follows, so ".5" is one token while the dot in "a.b"
    // is an operator.
    if (isDigit(c) || (c == '.' && isDigit(peek(1)))) {
      std::size_t start = pos_;
      // Takes in letters and underscores too, so "0x1F" and "1_000" stay single tokens that
      // evalNumber can refuse whole. A sign belongs to the number only right after an "e" or "E":
      // "1e+5" is one token, "1+5" is three.
      while (isLetter(peek()) || isDigit(peek()) || peek() == '.' ||
             ((peek() == '+' || peek() == '-') && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))) {
        advance();
      }
      t.kind = Tok::kNumber;
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    if (c == '"') return quoted(t);
    if (c == '`') {
      advance();
      std::size_t start = pos_;
      while (pos_ < s_.size() && peek() != '`') advance();
      if (pos_ >= s_.size()) return syntax(t.line, t.col, "raw string literal not terminated");
      t.kind = Tok::kRaw;
      t.text = std::string(s_.substr(start, pos_ - start));
      advance();
      return t;
    }
    if (c == '\'') {
      std::size_t start = pos_;
      advance();
      while (pos_ < s_.size() && peek() != '\'' && peek() != '\n') {
        // Steps over the backslash so that the character after it, perhaps a quote, does not end
        // the literal. The test that follows covers a backslash at the very end of the text.
        if (peek() == '\\') advance();
        if (pos_ < s_.size()) advance();
      }
      if (peek() != '\'') return syntax(t.line, t.col, "rune literal not terminated");
      advance();
      t.kind = Tok::kChar;
      // The quotes stay in the text and the content is not checked for length. evalArg refuses
      // every character literal anyway.
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    static constexpr std::string_view kOps[] = {"&&", "||", "==", "!=", "<=", ">=", "<<", ">>", "&^", "!", "(",
                                                ")",  ",",  "<",  ">",  "+",  "-",  "*",  "/",  "%",  "&", "|",
                                                "^",  "[",  "]",  ".",  "{",  "}",  ":",  ";",  "="};
    // The first match wins, so the two-character operators must stay ahead of their one-character
    // beginnings; otherwise "&&" would be read as two "&" tokens.
    for (auto op : kOps) {
      if (s_.substr(pos_, op.size()) == op) {
        for (std::size_t i = 0; i < op.size(); ++i) advance();
        t.kind = Tok::kOp;
        t.text = std::string(op);
        return t;
      }
    }
    return syntax(t.line, t.col, fmt::format("invalid character {:?}", c));
  }

  // Takes the token with its start position already set and returns it with the unescaped value.
  // An unterminated literal is reported at its opening quote, a bad escape at the character after
  // the backslash.
  Result<token> quoted(token t) {
    advance();
    std::string out;
    // Reads exactly n hexadecimal digits and stops with no value at the first other character. At
    // most eight are asked for, which just fits 32 bits.
    auto hex = [&](int n) -> std::optional<std::uint32_t> {
      std::uint32_t v = 0;
      for (int i = 0; i < n; ++i) {
        char h = peek();
        int d = isDigit(h)               ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + std::uint32_t(d);
        advance();
      }
      return v;
    };
    while (pos_ < s_.size() && peek() != '"') {
      char c = peek();
      // A string cannot run over a line break, so this leaves the loop and ends in the "not
      // terminated" error below.
      if (c == '\n') break;
      advance();
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = peek();
      int line = line_, col = col_;
      if (pos_ >= s_.size()) break;
      advance();
      // Escapes of a single letter are finished here. The switch below handles those that need
      // more digits after the letter.
      if (auto v = platform::core::UnescapeLetter(e, platform::core::EscapeSet::kGo)) {
        out += *v;
        continue;
      }
      switch (e) {
        case 'x': {
          auto v = hex(2);
          if (!v) return syntax(line, col, "invalid escape sequence");
          out += char(*v);
          break;
        }
        case 'u':
        case 'U': {
          auto v = hex(e == 'u' ? 4 : 8);
          // Refuses values above the last Unicode code point and the surrogate range D800 to DFFF,
          // which have no valid UTF-8 form.
          if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return syntax(line, col, "invalid escape sequence");
          platform::core::AppendUTF8(out, *v);
          break;
        }
        default:
          // An octal escape has exactly three digits. "\101" gives 1, then 1*8+0 = 8, then 8*8+1 =
          // 65, the letter "A"; "\400" gives 256, which does not fit a byte and is refused.
          if (e >= '0' && e <= '7') {
            std::uint32_t v = std::uint32_t(e - '0');
            for (int i = 0; i < 2; ++i) {
              char o = peek();
              if (o < '0' || o > '7') return syntax(line, col, "invalid escape sequence");
              v = v * 8 + std::uint32_t(o - '0');
              advance();
            }
            if (v > 255) return syntax(line, col, "invalid escape sequence");
            out += char(v);
            break;
          }
          return syntax(line, col, "unknown escape sequence");
      }
    }
    if (peek() != '"') return syntax(t.line, t.col, "string literal not terminated");
    advance();
    t.kind = Tok::kString;
    t.text = std::move(out);
    return t;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

// ---- syntax tree ----

struct node;
using nodePtr = std::unique_ptr<node>;

enum class Node {
  kCall,      // fun(args...)
  kIdent,     // a name
  kSelector,  // a.b (a dotted name)
  kIndex,     // a[b]
  kLiteral,   // string, raw string, character or number
  kBinary,    // x op y
  kUnary,     // op x
  kParen,     // (x)
};

// A call holds the function in child 0 and the arguments after it. A selector holds its left side
// in child 0 and the right-hand name in tok. Index and binary nodes hold two children in source
// order, unary and parenthesis nodes one.
struct node {
  Node kind;
  token tok;  // the literal, the name, or the operator
  std::vector<nodePtr> children;
};

// The kind of a syntax element, as errors name it.
std::string_view kindName(const node& n) {
  switch (n.kind) {
    case Node::kCall:
      return "*ast.CallExpr";
    case Node::kIdent:
      return "*ast.Ident";
    case Node::kSelector:
      return "*ast.SelectorExpr";
    case Node::kIndex:
      return "*ast.IndexExpr";
    case Node::kLiteral:
      return "*ast.BasicLit";
    case Node::kBinary:
      return "*ast.BinaryExpr";
    case Node::kUnary:
      return "*ast.UnaryExpr";
    case Node::kParen:
      return "*ast.ParenExpr";
  }
  return "unknown";
}

// Higher numbers bind tighter, and 0 means the token is no binary operator, which ends an operand
// chain. Comparison and arithmetic operators are ranked although evalExpr supports just "&&" and
// "||", so that it can name the one it refuses.
int precedence(const token& t) {
  if (t.kind != Tok::kOp) return 0;
  const auto& s = t.text;
  if (s == "||") return 1;
  if (s == "&&") return 2;
  if (s == "==" || s == "!=" || s == "<" || s == "<=" || s == ">" || s == ">=") return 3;
  if (s == "+" || s == "-" || s == "|" || s == "^") return 4;
  if (s == "*" || s == "/" || s == "%" || s == "<<" || s == ">>" || s == "&" || s == "&^") return 5;
  return 0;
}

class parser {
 public:
  explicit parser(std::vector<token> toks) : toks_(std::move(toks)) {}

  Result<nodePtr> Expression() {
    auto e = binary(1);
    if (!e) return e;
    // Without this check the rest of a text such as "A() B()" would be dropped silently.
    if (cur().kind != Tok::kEOF) return expected("end of expression");
    return e;
  }

 private:
  // Needs no bounds check: the list ends in kEOF, and the position moves on only after some other
  // kind of token has been matched.
  const token& cur() const { return toks_[pos_]; }
  bool isOp(std::string_view op) const { return cur().kind == Tok::kOp && cur().text == op; }
  Failure expected(std::string_view what) const {
    std::string found = cur().kind == Tok::kEOF ? "EOF" : fmt::format("{:?}", cur().text);
    return Failf("{}:{}: expected {}, found {}", cur().line, cur().col, what, found);
  }

  // Collects operators that bind at least as tightly as min_prec. In "a || b && c" the "||" has
  // precedence 1, so its right side is read with minimum 2 and takes in "b && c".
  Result<nodePtr> binary(int min_prec) {
    auto left = unary();
    if (!left) return left;
    for (;;) {
      int prec = precedence(cur());
      if (prec < min_prec || prec == 0) return left;
      token op = cur();
      ++pos_;
      // Asking for one level more makes equal operators group to the left: in "a && b && c" the
      // right side is just "b", and the loop then joins "c" to the finished pair.
      auto right = binary(prec + 1);
      if (!right) return right;
      auto n = std::make_unique<node>(node{Node::kBinary, op, {}});
      n->children.push_back(std::move(*left));
      n->children.push_back(std::move(*right));
      left = std::move(n);
    }
  }

  Result<nodePtr> unary() {
    if (cur().kind == Tok::kOp &&
        (cur().text == "!" || cur().text == "-" || cur().text == "+" || cur().text == "^" || cur().text == "&")) {
      token op = cur();
      ++pos_;
      // The operand is another unary expression, not a binary one, so "!a && b" negates only "a",
      // and "!!a" nests.
      auto x = unary();
      if (!x) return x;
      auto n = std::make_unique<node>(node{Node::kUnary, op, {}});
      n->children.push_back(std::move(*x));
      return n;
    }
    return primary();
  }

  Result<nodePtr> primary() {
    nodePtr x;
    // A reference into the token list, which does not change during parsing. The parenthesis
    // branch still uses it after the position has moved on.
    const token& t = cur();
    if (t.kind == Tok::kIdent) {
      x = std::make_unique<node>(node{Node::kIdent, t, {}});
      ++pos_;
    } else if (t.kind == Tok::kString || t.kind == Tok::kRaw || t.kind == Tok::kChar || t.kind == Tok::kNumber) {
      x = std::make_unique<node>(node{Node::kLiteral, t, {}});
      ++pos_;
    } else if (isOp("(")) {
      ++pos_;
      auto inner = binary(1);
      if (!inner) return inner;
      if (!isOp(")")) return expected("')'");
      ++pos_;
      x = std::make_unique<node>(node{Node::kParen, t, {}});
      x->children.push_back(std::move(*inner));
    } else {
      return expected("operand");
    }
    // Selectors, calls and indexing bind to what precedes them.
    for (;;) {
      // Each suffix wraps what has been built so far, so "a.b(c)" becomes a call whose function is
      // the selector "a.b".
      if (isOp(".")) {
        ++pos_;
        if (cur().kind != Tok::kIdent) return expected("selector");
        auto n = std::make_unique<node>(node{Node::kSelector, cur(), {}});
        ++pos_;
        n->children.push_back(std::move(x));
        x = std::move(n);
      } else if (isOp("(")) {
        token open = cur();
        ++pos_;
        auto n = std::make_unique<node>(node{Node::kCall, open, {}});
        n->children.push_back(std::move(x));
        // An empty argument list skips the loop. Otherwise an argument must come first, so "f(,)"
        // fails with "expected operand".
        if (!isOp(")")) {
          for (;;) {
            auto arg = binary(1);
            if (!arg) return arg;
            n->children.push_back(std::move(*arg));
            if (isOp(",")) {
              ++pos_;
              // Leaves the loop with the parenthesis still current, so the check below consumes it
              // as it does without the comma.
              if (isOp(")")) break;  // a trailing comma
              continue;
            }
            break;
          }
        }
        if (!isOp(")")) return expected("')'");
        ++pos_;
        x = std::move(n);
      } else if (isOp("[")) {
        token open = cur();
        ++pos_;
        auto idx = binary(1);
        if (!idx) return idx;
        if (!isOp("]")) return expected("']'");
        ++pos_;
        auto n = std::make_unique<node>(node{Node::kIndex, open, {}});
        n->children.push_back(std::move(x));
        n->children.push_back(std::move(*idx));
        x = std::move(n);
      } else {
        return x;
      }
    }
  }

  std::vector<token> toks_;
  std::size_t pos_ = 0;
};

// ---- evaluation ----

using argument = std::variant<std::string, std::int64_t, double, Predicate>;

// The case numbers follow the order of the alternatives in the argument variant, so both must be
// changed together.
std::string_view argKind(const argument& a) {
  switch (a.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "float64";
    default:
      return "predicate";
  }
}

// Compares text, not value: a number claim written "1.0" does not match "1". Kinds other than
// strings, numbers and booleans do not match any text.
bool matches(const Claims& v, std::string_view text) {
  switch (v.kind) {
    case Kind::kString:
    case Kind::kNumber:
      return v.text == text;
    case Kind::kBool:
      return text == (v.boolean ? "true" : "false");
    default:
      return false;
  }
}

// Returns views into s, which must outlive them. Empty pieces are kept, so "a,,b" gives "a", ""
// and "b". An empty text gives one empty piece with a separator, but none when the separator is
// empty as well.
std::vector<std::string_view> splitText(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    // Between characters: UTF-8 sequences stay whole.
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t n = 1;
      unsigned char c = static_cast<unsigned char>(s[i]);
      // The first byte of a UTF-8 sequence tells its length: C3 starts two bytes, E2 three, F0
      // four. Any other byte is taken alone.
      if (c >= 0xF0) {
        n = 4;
      } else if (c >= 0xE0) {
        n = 3;
      } else if (c >= 0xC0) {
        n = 2;
      }
      // Keeps a sequence cut off at the end of the text from reaching past it.
      n = std::min(n, s.size() - i);
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// The make function indexes its arguments without checking, so min_args must cover every index it
// uses. evalCall checks the count before calling it.
struct function {
  std::string_view name;
  int min_args;  // texts after evaluation, the path included
  int max_args;  // -1: any number
  Predicate (*make)(std::vector<std::string> args);
};

// The first argument of every entry is a claim path, and each predicate is false when the path
// finds nothing. A negated call such as "!Equals(...)" is therefore true for a missing claim.
const function kFunctions[] = {
    {"Equals", 2, 2,
     [](std::vector<std::string> a) -> Predicate {
       // The strings are copied into the closure because the argument vector is gone once this
       // function returns.
       return [path = a[0], text = a[1]](const Claims& c) {
         const Claims* v = Resolve(c, path);
         return v && matches(*v, text);
       };
     }},
    {"Prefix", 2, 2,
     [](std::vector<std::string> a) -> Predicate {
       return [path = a[0], text = a[1]](const Claims& c) {
         const Claims* v = Resolve(c, path);
         // Only string claims have a prefix here. A number claim 42 does not match the prefix "4",
         // although Equals compares numbers too.
         return v && v->IsString() && v->text.starts_with(text);
       };
     }},
    {"Contains", 2, 2,
     [](std::vector<std::string> a) -> Predicate {
       return [path = a[0], text = a[1]](const Claims& c) {
         const Claims* v = Resolve(c, path);
         if (!v) return false;
         // An array must hold an item equal to the text, while a string only has to include it:
         // "adm" is found in "admin" but not in ["admin"].
         if (v->kind == Kind::kArray) {
           for (const auto& item : v->array) {
             if (matches(item, text)) return true;
           }
           return false;
         }
         return v->IsString() && v->text.find(text) != std::string::npos;
       };
     }},
    {"SplitContains", 3, 3,
     [](std::vector<std::string> a) -> Predicate {
       return [path = a[0], sep = a[1], text = a[2]](const Claims& c) {
         const Claims* v = Resolve(c, path);
         if (!v || !v->IsString()) return false;
         for (auto piece : splitText(v->text, sep)) {
           // Pieces are trimmed but the wanted text is not. "a, b" split at "," matches "b", while
           // a wanted text with a space at either end matches nothing.
           if (platform::core::TrimSpace(piece) == text) return true;
         }
         return false;
       };
     }},
    {"OneOf", 1, -1,
     [](std::vector<std::string> a) -> Predicate {
       // The path is taken out first, so that what is left of the vector is just the accepted
       // texts. With no texts at all the predicate is always false.
       std::string path = a[0];
       a.erase(a.begin());
       return [path, texts = std::move(a)](const Claims& c) {
         const Claims* v = Resolve(c, path);
         // Boolean claims are left out here, unlike in Equals, so "true" as an accepted text
         // matches only a string claim.
         if (!v || (v->kind != Kind::kString && v->kind != Kind::kNumber)) return false;
         for (const auto& t : texts) {
           if (v->text == t) return true;
         }
         return false;
       };
     }},
};

// Rebuilds a name for error messages. A base that is not itself a name becomes "?", so the
// selector in "f().x" reads "?.x".
std::string dottedName(const node& n) {
  if (n.kind == Node::kIdent) return n.tok.text;
  if (n.kind == Node::kSelector) {
    const node& x = *n.children[0];
    std::string base = (x.kind == Node::kIdent || x.kind == Node::kSelector) ? dottedName(x) : std::string("?");
    return base + "." + n.tok.text;
  }
  return "";
}

// Declared ahead because the evaluators call each other: evalExpr uses evalCall, which uses
// evalArg, which returns here for a nested call.
Result<Predicate> evalExpr(const node& n);

// Plain digits become a 64-bit integer and forms with a fraction or exponent a double. No function
// in the table accepts either, so a valid number serves to make evalCall report "got int" or "got
// float64".
Result<argument> evalNumber(const std::string& text) {
  bool digits_only = !text.empty();
  for (char c : text) digits_only = digits_only && isDigit(c);
  if (digits_only) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits alone can fail only by size: 9223372036854775808 is one more than the largest signed
    // 64-bit value.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return Failf("failed to parse argument: {}, error: value out of range", text);
    }
    return argument(v);
  }
  // A decimal number with a fraction or an exponent; anything else (base prefixes, digit
  // separators, stray letters) is not a plain decimal number.
  std::size_t i = 0;
  auto run = [&] {
    std::size_t from = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  std::size_t int_digits = run();
  bool ok = true, fraction = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = true;
    // One digit on either side of the dot is enough, so "5." and ".5" both pass.
    ok = run() + int_digits > 0;
  } else {
    ok = int_digits > 0;
  }
  bool exponent = false;
  if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    ok = run() > 0;
    exponent = true;
  }
  // The whole text must have been used. In "0x1F" the scan stops at the "x", after one of four
  // characters, and the number is refused.
  if (!ok || i != text.size() || !(fraction || exponent)) {
    return Failf("failed to parse argument: {}, error: invalid syntax", text);
  }
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return Failf("failed to parse argument: {}, error: value out of range", text);
  return argument(v);
}

// Only string literals and nested calls get past this function and evalNumber. Names are always
// undefined, since no variables exist, and even a string in parentheses is refused.
Result<argument> evalArg(const node& n) {
  switch (n.kind) {
    case Node::kLiteral:
      switch (n.tok.kind) {
        case Tok::kString:
        case Tok::kRaw:
          return argument(n.tok.text);
        case Tok::kNumber:
          return evalNumber(n.tok.text);
        default:
          return Failf("unsupported function argument type: '{}'", "CHAR");
      }
    case Node::kIdent:
    case Node::kSelector:
      return Failf("{} is not defined", dottedName(n));
    case Node::kIndex:
      return Failf("properties are not supported");
    case Node::kCall: {
      // The nested call is evaluated fully, so an error inside it is reported first. A valid one
      // becomes a predicate argument, which evalCall then refuses as not being a string.
      auto p = evalExpr(n);
      if (!p) return Failure(p.error());
      return argument(std::move(*p));
    }
    default:
      return Failf("{} is not supported", kindName(n));
  }
}

// Checks in a fixed order: the function's name, each argument's own errors, the number of
// arguments, and last their types. That order decides which error a call with several mistakes
// reports.
Result<Predicate> evalCall(const node& n) {
  const node& fun = *n.children[0];
  if (fun.kind != Node::kIdent) {
    if (fun.kind == Node::kSelector) return Failf("unsupported function: {}", dottedName(fun));
    return Failf("expected identifier, got: {}", kindName(fun));
  }
  const function* f = nullptr;
  for (const auto& candidate : kFunctions) {
    if (candidate.name == fun.tok.text) f = &candidate;
  }
  if (!f) return Failf("unsupported function: {}", fun.tok.text);

  std::vector<argument> args;
  for (std::size_t i = 1; i < n.children.size(); ++i) {
    auto a = evalArg(*n.children[i]);
    if (!a) return Failure(a.error());
    args.push_back(std::move(*a));
  }
  int count = int(args.size());
  if (count < f->min_args || (f->max_args >= 0 && count > f->max_args)) {
    return Failf("{}: wrong number of arguments: got {}", f->name, count);
  }
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto* s = std::get_if<std::string>(&args[i]);
    // Arguments are counted from 1 in the message, with the claim path as number 1.
    if (!s) return Failf("{}: argument {} must be a string, got {}", f->name, i + 1, argKind(args[i]));
    texts.push_back(std::move(*s));
  }
  return f->make(std::move(texts));
}

// Builds the closures from the leaves up. A bare name or literal is no condition on its own and is
// refused, as in "unsupported *ast.Ident".
Result<Predicate> evalExpr(const node& n) {
  switch (n.kind) {
    case Node::kParen:
      return evalExpr(*n.children[0]);
    case Node::kCall:
      return evalCall(n);
    case Node::kBinary: {
      auto x = evalExpr(*n.children[0]);
      if (!x) return x;
      // Both sides are built even where the left would decide the result, so a mistake on the
      // right is reported at parse time. At run time "&&" and "||" skip the right side as usual.
      auto y = evalExpr(*n.children[1]);
      if (!y) return y;
      if (n.tok.text == "&&") {
        return Predicate([x = std::move(*x), y = std::move(*y)](const Claims& c) { return x(c) && y(c); });
      }
      if (n.tok.text == "||") {
        return Predicate([x = std::move(*x), y = std::move(*y)](const Claims& c) { return x(c) || y(c); });
      }
      return Failf("{} is not supported", n.tok.text);
    }
    case Node::kUnary: {
      if (n.tok.text != "!") return Failf("{} is not supported", n.tok.text);
      auto x = evalExpr(*n.children[0]);
      if (!x) return x;
      return Predicate([x = std::move(*x)](const Claims& c) { return !x(c); });
    }
    default:
      return Failf("unsupported {}", kindName(n));
  }
}

// Turns a scalar claim into header text. Null, arrays and objects are errors, so an array nested
// in an array fails too.
Result<std::string> toStr(const Claims& v) {
  switch (v.kind) {
    case Kind::kString:
    case Kind::kNumber:
      return v.text;
    case Kind::kBool:
      return std::string(v.boolean ? "true" : "false");
    default:
      return Failf("unsupported type {}", v.KindName());
  }
}

}  // namespace

Result<Predicate> Parse(std::string_view expression) {
  // Gives errors from all three stages the same prefix and keeps the cause wrapped inside.
  auto wrap = [](const Error& cause) {
    return Failure(platform::core::Wrapf(cause, "unable to parse expression: {}", cause));
  };
  auto toks = lexer(expression).All();
  if (!toks) return wrap(toks.error());
  auto tree = parser(std::move(*toks)).Expression();
  if (!tree) return wrap(tree.error());
  auto pred = evalExpr(**tree);
  if (!pred) return wrap(pred.error());
  return pred;
}

// Splits at dots that have no backslash before them: "a\.b.c" gives "a.b" and "c". An empty path
// gives one empty segment, and a dot at the end adds an empty one.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size()) {
      char n = path[i + 1];
      // A backslash is removed only before a dot or another backslash. Before any other character,
      // or at the end of the path, it stays in the segment.
      if (n == '.' || n == '\\') {
        cur += n;
      } else {
        cur += c;
        cur += n;
      }
      ++i;
    } else if (c == '.') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  return out;
}

// Every segment but the last must name an object, and the last must not. For {"a":{"b":"x"}} the
// path "a.b" finds "x", while "a" and "a.b.c" find nothing. The result points into claims and is
// valid only as long as they are.
const Claims* Resolve(const Claims& claims, std::string_view path) {
  auto segments = SplitPath(path);
  const Claims* cur = &claims;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Claims* v = cur->Find(segments[i]);
    if (!v) return nullptr;
    bool last = i + 1 == segments.size();
    if (v->IsObject()) {
      if (last) return nullptr;
      cur = v;
      continue;
    }
    return last ? v : nullptr;
  }
  return nullptr;
}

// Maps header names to claim paths. A path that finds nothing, or an empty array, leaves its
// header out of the result without an error.
Result<std::map<std::string, std::vector<std::string>>> PluckClaims(const std::map<std::string, std::string>& headers,
                                                                    const Claims& claims) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [header, path] : headers) {
    const Claims* v = Resolve(claims, path);
    if (!v) continue;
    if (v->kind == Kind::kArray) {
      // Each item becomes a value of its own, in array order. One item that is not a scalar fails
      // the whole call, including headers already collected.
      for (const auto& item : v->array) {
        auto s = toStr(item);
        if (!s) return Failure(s.error());
        out[header].push_back(std::move(*s));
      }
      continue;
    }
    auto s = toStr(*v);
    if (!s) return Failure(s.error());
    out[header].push_back(std::move(*s));
  }
  return out;
}

platform::core::Status ForwardClaims(platform::http::Header& request_header,
                                     const std::map<std::string, std::string>& headers, const Claims& claims) {
  // Done before the request is touched, so a claim that cannot be converted leaves its headers as
  // they were.
  auto values = PluckClaims(headers, claims);
  if (!values) return Failure(values.error());
  // Removes every mapped header, even one whose claim is missing, so a value the request arrived
  // with cannot pass as a claim. All removals come before the first addition, so none can delete a
  // value just added.
  for (const auto& [name, _] : headers) request_header.Del(name);
  for (const auto& [name, list] : *values) {
    for (const auto& v : list) request_header.Add(name, v);
  }
  return platform::core::Ok();
}

}  // namespace ombrix::expr
