/*
 * Turns the text of a routing rule into a tree of matcher calls joined by "and" and "or". The
 * Scanner hands out tokens one at a time, the Parser builds syntax nodes from them, and the
 * Evaluator walks the nodes, checks names and argument types against the grammar and creates the
 * tree. Tokens and nodes hold views into the rule text and into storage inside the Parser, so both
 * must live until the evaluation ends; the finished tree owns its strings. The first error stops
 * the work and is passed up as a Failure.
 */
#include "engine/pkg/rules/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <forward_list>
#include <optional>
#include <vector>

#include "platform/core/quote.h"
#include "platform/core/utf8.h"

namespace engine::rules {

using platform::core::Error;
using platform::core::Failf;
using platform::core::Result;

// Returns the grammar's own spelling, as a view into the grammar, or an empty view for an unknown
// name. Besides the canonical form it takes three others: for HostHeader these are hostheader,
// HOSTHEADER and Hostheader, while hostHeader is refused.
std::string_view canonicalMatcher(const grammar& g, std::string_view name) {
  if (name.empty()) return {};
  // Most rules spell matchers the canonical way.
  for (std::string_view canonical : g.matchers) {
    if (name == canonical) return canonical;
  }
  for (std::string_view canonical : g.matchers) {
    // Equal lengths are what allow name[i] to be read for each index of the canonical name below.
    if (name.size() != canonical.size()) continue;
    bool allLower = true;
    bool allUpper = true;
    bool capitalised = true;
    // The three flags are narrowed together in one pass; a single differing character clears the
    // flag of its spelling for good.
    for (std::size_t i = 0; i < name.size(); ++i) {
      char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(canonical[i])));
      char up = static_cast<char>(std::toupper(static_cast<unsigned char>(canonical[i])));
      allLower = allLower && name[i] == lo;
      allUpper = allUpper && name[i] == up;
      capitalised = capitalised && name[i] == (i == 0 ? up : lo);
    }
    if (allLower || allUpper || capitalised) return canonical;
  }
  return {};
}

namespace {

// ---- scanner ----

enum class Tok {
  kEOF,
  kIdent,
  kInt,
  kFloat,
  kImag,
  kChar,
  kString,
  kOp,  // any operator or delimiter other than the ones below
  kLParen,
  kRParen,
  kLBrack,
  kRBrack,
  kComma,
  kPeriod,
  kSemicolon,  // ";" or an inserted one at a line end (text "\n")
};

// Texts are views into the rule, into a static literal, or into the scanner's store of
// decoded values: a token costs no allocation.
struct Token {
  Tok tok = Tok::kEOF;
  std::string_view text;   // as written; for strings the literal with its quotes
  std::string_view value;  // strings: the decoded value
  // Position of the token's first byte, both counted from 1. Columns count bytes, so a two-byte
  // character moves the column by two.
  int line = 1;
  int col = 1;
};

// Bytes from 0x80 up count as letters, so a UTF-8 name is scanned as one identifier without being
// decoded. The parameter is unsigned because the ctype functions are undefined for negative
// values.
bool isLetter(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// Go-style lexing: a line break after a name, a literal or a closing bracket ends the
// expression (an inserted ";"), so text on the next line cannot continue it.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // Skips blanks, line breaks and comments until a token starts. A line break, a comment or the
  // end of the text may instead yield the inserted ";". Once the end is reached, further calls
  // keep returning kEOF.
  Result<Token> Next() {
    for (;;) {
      skipBlanks();
      if (pos_ >= src_.size()) {
        Token t = at();
        // A rule need not end in a line break: after a closing bracket the end of the text gives
        // the inserted ";" first, and kEOF on the next call.
        if (takeInsertedSemi(t)) return t;
        t.tok = Tok::kEOF;
        return t;
      }
      char c = src_[pos_];
      if (c == '\n') {
        Token t = at();
        advance();
        if (takeInsertedSemi(t)) return t;
        continue;
      }
      if (c == '/' && peek(1) == '/') {
        // The position is taken before the comment is skipped, so an inserted ";" is reported
        // where the comment starts. The line break itself stays unread; the flag is cleared by
        // then, so it adds no second ";".
        Token t = at();
        while (pos_ < src_.size() && src_[pos_] != '\n') advance();
        if (takeInsertedSemi(t)) return t;
        continue;
      }
      if (c == '/' && peek(1) == '*') {
        Token t = at();
        advance();
        advance();
        bool newline = false;
        bool closed = false;
        while (pos_ < src_.size()) {
          if (src_[pos_] == '*' && peek(1) == '/') {
            advance();
            advance();
            closed = true;
            break;
          }
          if (src_[pos_] == '\n') newline = true;
          advance();
        }
        if (!closed) return fail(t, "comment not terminated");
        // A block comment acts as a line end if it spans one. Otherwise the flag stays set, so a
        // line break after the comment still inserts the ";".
        if (newline && takeInsertedSemi(t)) return t;
        continue;
      }
      return scanToken();
    }
  }

 private:
  // Turns `t` into the ";" a line end inserts, when the last token asked for one.
  bool takeInsertedSemi(Token& t) {
    // Clearing the flag makes a run of empty lines yield a single ";".
    if (!insertSemi_) return false;
    insertSemi_ = false;
    t.tok = Tok::kSemicolon;
    t.text = "\n";
    return true;
  }

  // `t` as a token of kind `tok` written from `start` to here; a line end after it ends the
  // expression.
  Token finish(Token t, Tok tok, std::size_t start) {
    t.tok = tok;
    t.text = src_.substr(start, pos_ - start);
    insertSemi_ = true;
    return t;
  }

  Token at() const {
    Token t;
    t.line = line_;
    t.col = col_;
    return t;
  }
  // Gives '\0' past the end, so callers can compare the characters ahead without checking bounds
  // first.
  char peek(std::size_t ahead) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  // Moves one byte on and must not be called at the end of the text. The scanner moves through
  // this method alone, which keeps line and column in step with the position.
  void advance() {
    if (src_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }
  void skipBlanks() {
    while (pos_ < src_.size() && (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\r')) {
      advance();
    }
  }
  static platform::core::Failure fail(const Token& where, std::string_view msg) {
    return Failf("{}:{}: {}", where.line, where.col, msg);
  }

  // Expects to stand on the first byte of a token. The flag is cleared first and set again by
  // names, literals and closing brackets, so a line break after "&&" or "," is plain space and a
  // rule may continue on the next line there.
  Result<Token> scanToken() {
    Token t = at();
    std::size_t start = pos_;
    unsigned char c = static_cast<unsigned char>(src_[pos_]);
    insertSemi_ = false;
    if (isLetter(c)) {
      while (pos_ < src_.size() && (isLetter(src_[pos_]) || isDigit(src_[pos_]))) advance();
      return finish(std::move(t), Tok::kIdent, start);
    }
    // A dot followed by a digit starts a number such as ".5"; any other dot is left to the
    // operators.
    if (isDigit(c) || (c == '.' && isDigit(static_cast<unsigned char>(peek(1))))) {
      return scanNumber(t);
    }
    if (c == '`') return scanRaw(t);
    if (c == '"') return scanString(t);
    if (c == '\'') return scanChar(t);

    static constexpr std::array<std::string_view, 48> kOps = {
        "&^=", "<<=", ">>=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", ">=", ":=", "&^", "<<",
        ">>",  "+=",  "-=",  "*=",  "/=", "%=", "&=", "|=", "^=", "+",  "-",  "*",  "/",  "%",  "&",  "|",
        "^",   "<",   ">",   "=",   "!",  "(",  ")",  "[",  "]",  "{",  "}",  ",",  ";",  ".",  ":",  "~"};
    // The operators by first character, each list longest first as in kOps.
    static const auto kOpsByFirst = [] {
      // Built once, on first use. Pushing in table order keeps the longer operators in front
      // within each list; with "&" ahead of "&&", the text "&&" would be read as two tokens.
      std::array<std::vector<std::string_view>, 128> byFirst;
      for (std::string_view op : kOps) byFirst[static_cast<unsigned char>(op[0])].push_back(op);
      return byFirst;
    }();
    const std::string_view rest = src_.substr(pos_);
    // (Bytes from 0x80 up start names, so `c` is ASCII here.)
    for (std::string_view op : kOpsByFirst[c & 0x7F]) {
      if (rest.starts_with(op)) {
        for (std::size_t i = 0; i < op.size(); ++i) advance();
        t.text = op;
        if (op == "(") {
          t.tok = Tok::kLParen;
        } else if (op == ")") {
          t.tok = Tok::kRParen;
        } else if (op == "[") {
          t.tok = Tok::kLBrack;
        } else if (op == "]") {
          t.tok = Tok::kRBrack;
        } else if (op == ",") {
          t.tok = Tok::kComma;
        } else if (op == ".") {
          t.tok = Tok::kPeriod;
        } else if (op == ";") {
          t.tok = Tok::kSemicolon;
        } else {
          t.tok = Tok::kOp;
        }
        // These are the operators that can end an expression. After the others an operand is still
        // due, so a line break there must not end the rule.
        insertSemi_ = op == ")" || op == "]" || op == "}" || op == "++" || op == "--";
        return t;
      }
    }
    // Reached by ASCII characters that start no token: "#" is reported as "illegal character
    // U+0023 '#'".
    return fail(t, fmt::format("illegal character U+{:04X} '{}'", c, static_cast<char>(c)));
  }

  // Computes no value: the token carries the literal's text and its kind, and the evaluator uses
  // the kind to refuse numbers where it wants texts.
  Result<Token> scanNumber(Token t) {
    std::size_t start = pos_;
    t.tok = Tok::kInt;
    if (src_[pos_] == '0' &&
        (peek(1) == 'x' || peek(1) == 'X' || peek(1) == 'b' || peek(1) == 'B' || peek(1) == 'o' || peek(1) == 'O')) {
      // After a base prefix "e" is a hex digit and not an exponent, so "0x1e5" is one integer,
      // whereas "1e5" takes the other branch and becomes a float.
      advance();
      advance();
      while (pos_ < src_.size() && (isHex(src_[pos_]) || src_[pos_] == '_')) advance();
    } else {
      while (pos_ < src_.size() && (isDigit(src_[pos_]) || src_[pos_] == '_')) advance();
      if (pos_ < src_.size() && src_[pos_] == '.') {
        t.tok = Tok::kFloat;
        advance();
        while (pos_ < src_.size() && (isDigit(src_[pos_]) || src_[pos_] == '_')) advance();
      }
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        t.tok = Tok::kFloat;
        advance();
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) advance();
        // An exponent sign alone is not enough: both "1e" and "1e+" fail here.
        if (pos_ >= src_.size() || !isDigit(src_[pos_])) return fail(t, "exponent has no digits");
        while (pos_ < src_.size() && isDigit(src_[pos_])) advance();
      }
    }
    Tok tok = t.tok;
    if (pos_ < src_.size() && src_[pos_] == 'i') {
      tok = Tok::kImag;
      advance();
    }
    return finish(std::move(t), tok, start);
  }

  // The value is the text between the quotes, carriage returns dropped.
  Result<Token> scanRaw(Token t) {
    std::size_t start = pos_;
    advance();
    bool carriageReturn = false;
    for (;;) {
      if (pos_ >= src_.size()) return fail(t, "raw string literal not terminated");
      char c = src_[pos_];
      advance();
      if (c == '`') break;
      carriageReturn = carriageReturn || c == '\r';
    }
    // The closing quote has been passed, so two quotes are taken off the length: for `/x` at start
    // 0 the position is 4 and the value has 4 - 0 - 2 = 2 bytes.
    t.value = src_.substr(start + 1, pos_ - start - 2);
    if (carriageReturn) {
      // List elements do not move when others are added, so the views in earlier tokens stay
      // valid. A vector that grew would move short strings along with their characters.
      std::string& value = decoded_.emplace_front();
      for (char c : t.value) {
        if (c != '\r') value.push_back(c);
      }
      t.value = value;
    }
    return finish(std::move(t), Tok::kString, start);
  }

  // One escape after the backslash; `quote` is the literal's quote character.
  Result<void> scanEscape(char quote, std::string& out) {
    // Errors in an escape point at this character, not at the start of the literal.
    Token where = at();  // the character after the backslash
    if (pos_ >= src_.size()) return fail(where, "escape sequence not terminated");
    char c = src_[pos_];
    auto simple = [&](char v) {
      advance();
      out.push_back(v);
      return Result<void>();
    };
    // \" only in a literal of double quotes, like any quote character.
    if (c != '"') {
      if (auto v = platform::core::UnescapeLetter(c, platform::core::EscapeSet::kGo)) return simple(*v);
    }
    if (c == quote) return simple(quote);
    // Each numeric form sets its digit count, base and largest value. The octal form has no prefix
    // letter to skip, since c is already its first digit: \101 gives 1*64 + 0*8 + 1 = 65, the byte
    // "A".
    int digits = 0;
    int base = 0;
    uint32_t max = 0;
    if (c >= '0' && c <= '7') {
      digits = 3, base = 8, max = 255;
    } else if (c == 'x') {
      advance();
      digits = 2, base = 16, max = 255;
    } else if (c == 'u') {
      advance();
      digits = 4, base = 16, max = 0x10FFFF;
    } else if (c == 'U') {
      advance();
      digits = 8, base = 16, max = 0x10FFFF;
    } else {
      return fail(where, "unknown escape sequence");
    }
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= src_.size()) return fail(where, "escape sequence not terminated");
      unsigned char d = static_cast<unsigned char>(src_[pos_]);
      int dv = -1;
      if (isDigit(d)) {
        dv = d - '0';
      } else if (std::isxdigit(d)) {
        dv = std::tolower(d) - 'a' + 10;
      }
      // A digit too large for the base is refused like any other character. Meeting the quote or a
      // line break means the escape was cut short, which gets its own message.
      if (dv < 0 || dv >= base) {
        return fail(where, d == static_cast<unsigned char>(quote) || d == '\n'
                               ? "escape sequence not terminated"
                               : "illegal character in escape sequence");
      }
      // Cannot overflow: the longest form has eight hex digits, which fill exactly 32 bits.
      v = v * base + dv;
      advance();
    }
    // Catches \400, which is 256 and too large for a byte, code points above 0x10FFFF, and the
    // surrogates D800 to DFFF, which stand for no character by themselves.
    if (v > max || (v >= 0xD800 && v < 0xE000 && base == 16 && digits > 2)) {
      return fail(where, "escape sequence is invalid Unicode code point");
    }
    if (digits <= 3 && (base == 8 || digits == 2)) {
      out.push_back(static_cast<char>(v));  // a byte
    } else {
      platform::core::AppendUTF8(out, v);
    }
    return {};
  }

  // The value is a view of the literal's text until the first escape, then a decoded copy.
  Result<Token> scanString(Token t) {
    std::size_t start = pos_;
    advance();
    std::string* value = nullptr;
    for (;;) {
      // Unlike a raw string, a quoted one may not run over a line end.
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(t, "string literal not terminated");
      char c = src_[pos_];
      if (c == '"') {
        // The closing quote has not been passed yet, so one is taken off the length here: for "ab"
        // at start 0 the position is 3 and the value has 3 - 0 - 1 = 2 bytes.
        if (value == nullptr) t.value = src_.substr(start + 1, pos_ - start - 1);
        advance();
        break;
      }
      if (c == '\\') {
        // The first escape copies the text read so far and later characters are appended to the
        // copy. For "a\tb" the copy starts as "a", then gets the tab and the "b".
        if (value == nullptr) value = &decoded_.emplace_front(src_.substr(start + 1, pos_ - start - 1));
        advance();
        if (auto st = scanEscape('"', *value); !st) return platform::core::Failure(st.error());
        continue;
      }
      advance();
      if (value != nullptr) value->push_back(c);
    }
    if (value != nullptr) t.value = *value;
    return finish(std::move(t), Tok::kString, start);
  }

  // Checks that the quotes hold exactly one character and drops its value, since the evaluator
  // refuses character literals whatever they hold.
  Result<Token> scanChar(Token t) {
    std::size_t start = pos_;
    advance();
    std::string value;
    int n = 0;
    for (;;) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(t, "rune literal not terminated");
      char c = src_[pos_];
      advance();
      if (c == '\'') break;
      // Counts characters, not bytes; an escape counts as one. An empty literal ends with 0 and
      // 'ab' with 2, and both are refused below.
      ++n;
      if (c == '\\') {
        if (auto st = scanEscape('\'', value); !st) return platform::core::Failure(st.error());
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        // Continuation bytes of one UTF-8 character count once.
        while (pos_ < src_.size() && (static_cast<unsigned char>(src_[pos_]) & 0xC0) == 0x80) {
          advance();
        }
      }
    }
    if (n != 1) return fail(t, "illegal rune literal");
    return finish(std::move(t), Tok::kChar, start);
  }

  // Not owned: the rule text must outlive the scanner and its tokens.
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
  // True while the last token could end an expression, which is when a line end turns into ";".
  bool insertSemi_ = false;
  // String values with escapes, kept in place for the tokens' views; most rules have none, and
  // an empty list allocates nothing.
  std::forward_list<std::string> decoded_;
};

// ---- syntax tree of the expression ----

struct Node;
// Nodes live in the parser's arena, as long as the parser.
using NodePtr = Node*;

// In rule position literals, parentheses, calls and the two joining operators can evaluate. The
// other kinds are parsed all the same, so that the evaluator can refuse them by name and not as a
// syntax error.
enum class Kind {
  kBasicLit,  // lit: text, number, character, imaginary
  kIdent,
  kSelector,  // x.name
  kIndex,     // x[i]
  kCall,      // fun(args)
  kParen,
  kUnary,
  kBinary,
};

struct Node {
  Kind kind;
  // A leaf counts 1, a call with a plain text argument 2, and two such calls joined by an operator
  // 3.
  int depth = 1;  // height of the subtree
  Tok litKind = Tok::kEOF;
  std::string_view text;   // identifier, operator, literal as written, or selector name
  std::string_view value;  // decoded text of a string literal
  // The operand, the inner expression, the left side, the indexed expression or the called
  // function, depending on the kind. y is used by binary nodes for the right side and by index
  // nodes for the index.
  NodePtr x = nullptr;
  NodePtr y = nullptr;
  NodePtr args = nullptr;  // a call's first argument; the others follow through `next`
  NodePtr next = nullptr;  // the next argument of the call this node is an argument of
};

// Rules are a handful of calls deep; the bound keeps a hostile rule from exhausting the stack
// of the parser, the evaluator and the route builder, which all recurse over the tree.
constexpr int kMaxDepth = 500;

// A higher number binds tighter, so "A || B && C" groups as A || (B && C). 0 means the token is no
// binary operator, which ends the loop in parseBinary. Comparison and arithmetic are ranked too,
// although the evaluator accepts none of them; its message can then name the operator.
int precedence(const Token& t) {
  if (t.tok != Tok::kOp) return 0;
  const std::string_view op = t.text;
  if (op == "||") return 1;
  if (op == "&&") return 2;
  if (op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=") return 3;
  if (op == "+" || op == "-" || op == "|" || op == "^") return 4;
  if (op == "*" || op == "/" || op == "%" || op == "<<" || op == ">>" || op == "&" || op == "&^") {
    return 5;
  }
  return 0;
}

// Gives the token as error messages show it: names and literals as written, operators in single
// quotes. An inserted ";" reads as "newline", because the rule has no semicolon there to point at.
std::string describe(const Token& t) {
  switch (t.tok) {
    case Tok::kEOF:
      return "'EOF'";
    case Tok::kSemicolon:
      return t.text == "\n" ? "newline" : "';'";
    case Tok::kIdent:
    case Tok::kInt:
    case Tok::kFloat:
    case Tok::kImag:
    case Tok::kChar:
    case Tok::kString:
      return std::string(t.text);
    default:
      return fmt::format("'{}'", t.text);
  }
}

// Recursive descent with one token of lookahead: tok_ is the next token not yet used, and a parse
// method that succeeds leaves it on the first token after its expression. Nodes point into the
// parser object itself, so it must not be copied or moved while they are in use.
class Parser {
 public:
  explicit Parser(std::string_view src) : scanner_(src) {}

  // The whole text must be one expression. One inserted ";" may follow it, a written ";" may not.
  // In "Host(`a`)" followed by "Path(`/b`)" on the next line, the ";" is taken and Path is then
  // reported where 'EOF' was expected. An empty rule fails with "expected operand".
  Result<NodePtr> ParseExpr() {
    if (auto st = next(); !st) return platform::core::Failure(st.error());
    auto e = parseBinary(1);
    if (!e) return e;
    if (tok_.tok == Tok::kSemicolon && tok_.text == "\n") {
      if (auto st = next(); !st) return platform::core::Failure(st.error());
    }
    if (tok_.tok != Tok::kEOF) return expected("'EOF'");
    return e;
  }

 private:
  NodePtr makeNode(Kind k) {
    // Takes the places in the array first, then adds to the list. Neither moves a node that was
    // handed out, so pointers between nodes stay valid.
    Node& n = used_ < inline_.size() ? inline_[used_++] : overflow_.emplace_front();
    n.kind = k;
    return &n;
  }

  Result<void> next() {
    auto t = scanner_.Next();
    if (!t) return platform::core::Failure(t.error());
    tok_ = std::move(*t);
    return {};
  }

  platform::core::Failure expected(std::string_view what) const {
    return Failf("{}:{}: expected {}, found {}", tok_.line, tok_.col, what, describe(tok_));
  }

  // Counts the parser's own recursion.
  struct depthGuard {
    int& depth;
    // Raised here and lowered by the destructor, so each early return on an error restores the
    // count too.
    explicit depthGuard(int& d) : depth(d) { ++depth; }
    ~depthGuard() { --depth; }
  };

  platform::core::Failure tooDeep() const { return Failf("{}:{}: exceeded max nesting depth", tok_.line, tok_.col); }

  // Bounds the height of the tree, which the recursion count does not cover: a chain of "||" is
  // parsed in a loop but grows one level per operator. Calls with one text have height 2, so 498
  // operators reach 500 and one more is refused.
  Result<NodePtr> checked(NodePtr n) const {
    if (n->depth > kMaxDepth) return tooDeep();
    return n;
  }

  // Parses operators of precedence prec1 or higher and leaves weaker ones to the caller.
  Result<NodePtr> parseBinary(int prec1) {
    depthGuard guard(depth_);
    // A bracket enters both this method and parseUnary and so costs two levels: 249 nested
    // brackets use 2 * 250 = 500, and the next one fails here.
    if (depth_ > kMaxDepth) return tooDeep();
    auto x = parseUnary();
    if (!x) return x;
    for (;;) {
      int prec = precedence(tok_);
      if (prec < prec1) return x;
      // Kept before next() replaces the current token.
      std::string_view op = tok_.text;
      if (auto st = next(); !st) return platform::core::Failure(st.error());
      // Asking for one level more on the right makes equal operators group to the left: in "a || b
      // || c" the right side stops at the second "||", and the loop builds (a || b) || c.
      auto y = parseBinary(prec + 1);
      if (!y) return y;
      auto b = makeNode(Kind::kBinary);
      b->text = op;
      b->depth = std::max((*x)->depth, (*y)->depth) + 1;
      b->x = *x;
      b->y = *y;
      x = checked(b);
      if (!x) return x;
    }
  }

  Result<NodePtr> parseUnary() {
    depthGuard guard(depth_);
    if (depth_ > kMaxDepth) return tooDeep();
    // Prefix operators are parsed for the sake of the message: the evaluator then answers "! is
    // not supported" where the parser could just say that an operand was expected.
    if (tok_.tok == Tok::kOp && (tok_.text == "+" || tok_.text == "-" || tok_.text == "!" || tok_.text == "^" ||
                                 tok_.text == "*" || tok_.text == "&" || tok_.text == "<-" || tok_.text == "~")) {
      auto u = makeNode(Kind::kUnary);
      u->text = tok_.text;
      if (auto st = next(); !st) return platform::core::Failure(st.error());
      auto x = parseUnary();
      if (!x) return x;
      u->depth = (*x)->depth + 1;
      u->x = *x;
      return checked(u);
    }
    return parsePrimary();
  }

  Result<NodePtr> parseOperand() {
    // The token is copied into the node before next() overwrites it; the views inside stay valid
    // because they point to the rule or to the scanner's store.
    switch (tok_.tok) {
      case Tok::kIdent: {
        auto n = makeNode(Kind::kIdent);
        n->text = tok_.text;
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        return n;
      }
      case Tok::kInt:
      case Tok::kFloat:
      case Tok::kImag:
      case Tok::kChar:
      case Tok::kString: {
        auto n = makeNode(Kind::kBasicLit);
        n->litKind = tok_.tok;
        n->text = tok_.text;
        n->value = tok_.value;
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        return n;
      }
      case Tok::kLParen: {
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        // Brackets start again at the lowest precedence, which is how "(A || B) && C" keeps its
        // "||" together.
        auto inner = parseBinary(1);
        if (!inner) return inner;
        if (tok_.tok != Tok::kRParen) return expected("')'");
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        auto n = makeNode(Kind::kParen);
        n->depth = (*inner)->depth + 1;
        n->x = *inner;
        return checked(n);
      }
      default:
        return expected("operand");
    }
  }

  Result<NodePtr> parsePrimary() {
    auto x = parseOperand();
    if (!x) return x;
    // Applies suffixes from left to right, each wrapping what was read before. In "a.b(`x`)" the
    // selector is built first and becomes the function of the call, which the evaluator later
    // refuses as "unsupported function: a.b".
    for (;;) {
      if (tok_.tok == Tok::kPeriod) {
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        if (tok_.tok != Tok::kIdent) return expected("selector or type assertion");
        auto s = makeNode(Kind::kSelector);
        s->text = tok_.text;
        s->depth = (*x)->depth + 1;
        s->x = *x;
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        x = checked(s);
        if (!x) return x;
      } else if (tok_.tok == Tok::kLBrack) {
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        auto idx = parseBinary(1);
        if (!idx) return idx;
        if (tok_.tok != Tok::kRBrack) return expected("']'");
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        auto n = makeNode(Kind::kIndex);
        n->depth = std::max((*x)->depth, (*idx)->depth) + 1;
        n->x = *x;
        n->y = *idx;
        x = checked(n);
        if (!x) return x;
      } else if (tok_.tok == Tok::kLParen) {
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        auto call = makeNode(Kind::kCall);
        // Points at the link to fill next: first the call's own, then the `next` of the latest
        // argument. Arguments thus stay in written order, with no special case for the first.
        NodePtr* tail = &call->args;
        while (tok_.tok != Tok::kRParen && tok_.tok != Tok::kEOF) {
          auto arg = parseBinary(1);
          if (!arg) return arg;
          call->depth = std::max(call->depth, (*arg)->depth + 1);
          *tail = *arg;
          tail = &(*arg)->next;
          if (tok_.tok == Tok::kComma) {
            // Going back to the loop head lets a comma stand before the closing bracket, so
            // "Host(`a`,)" has one argument. It also lets a list break after a comma.
            if (auto st = next(); !st) return platform::core::Failure(st.error());
            continue;
          }
          if (tok_.tok == Tok::kRParen) break;
          // A line break straight after an argument inserts a ";", so a closing bracket on its own
          // line needs a comma before it. The message says "before newline" to point at that.
          bool newline = tok_.tok == Tok::kSemicolon && tok_.text == "\n";
          return Failf("{}:{}: missing ','{} in argument list", tok_.line, tok_.col, newline ? " before newline" : "");
        }
        // Reached without a bracket when the text ends where an argument could start, as in
        // "Host(" or "Host(`a`,".
        if (tok_.tok != Tok::kRParen) return expected("')'");
        if (auto st = next(); !st) return platform::core::Failure(st.error());
        // The function expression counts as well, so a long chain of suffixes cannot slip past the
        // height limit.
        call->depth = std::max(call->depth, (*x)->depth + 1);
        call->x = *x;
        x = checked(call);
        if (!x) return x;
      } else {
        return x;
      }
    }
  }

  Scanner scanner_;
  Token tok_;
  int depth_ = 0;
  // The nodes: a rule of a few matchers fits in place, longer ones go on in a list.
  std::array<Node, 16> inline_;
  // Number of places taken in the array; once it reaches 16, new nodes go to the list.
  std::size_t used_ = 0;
  std::forward_list<Node> overflow_;
};

// ---- evaluation into a rule tree ----

// A value of an evaluated expression: a rule, a text, or a number.
struct Value {
  // Says which field counts: rule is set for kRule alone. Numbers exist as a type so that errors
  // can name them; no matcher takes one.
  enum class Type { kRule, kText, kNumber } type = Type::kText;
  std::shared_ptr<const tree> rule;
  std::string_view text;  // into the parsed rule or the scanner's store
};

// Rebuilds a dotted name for an error message by descending to the leftmost name first, giving
// "a.b.c" from the nested selectors.
std::string selectorText(const Node& n) {
  if (n.kind == Kind::kIdent) return std::string(n.text);
  if (n.kind == Kind::kSelector && n.x) return selectorText(*n.x) + "." + std::string(n.text);
  return std::string(n.text);
}

std::string_view typeName(Value::Type t) {
  switch (t) {
    case Value::Type::kRule:
      return "rule";
    case Value::Type::kText:
      return "text";
    case Value::Type::kNumber:
      return "number";
  }
  return "value";
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kBasicLit:
      return "literal";
    case Kind::kIdent:
      return "identifier";
    case Kind::kSelector:
      return "selector";
    case Kind::kIndex:
      return "index expression";
    case Kind::kCall:
      return "call";
    case Kind::kParen:
      return "parenthesized expression";
    case Kind::kUnary:
      return "unary expression";
    case Kind::kBinary:
      return "binary expression";
  }
  return "expression";
}

// Walks the syntax nodes from the top and returns a Value for each. It recurses without a limit of
// its own and relies on the height the parser has already checked. node handles the places where a
// rule may stand, argument those inside a call, and the two call each other.
class Evaluator {
 public:
  explicit Evaluator(const grammar& g) : g_(g) {}

  // An expression in rule position: a call, an operator, parentheses or a literal.
  Result<Value> node(const Node& n) {
    // A bare name falls to the default here: "Host" alone gives "unsupported expression type:
    // identifier", while the same name as an argument is reported as not defined.
    switch (n.kind) {
      case Kind::kBasicLit:
        return literal(n);
      case Kind::kParen:
        // Brackets leave no trace in the result, since the shape of the tree already carries the
        // grouping.
        return node(*n.x);
      case Kind::kUnary:
        return Failf("{} is not supported", n.text);
      case Kind::kBinary:
        return binary(n);
      case Kind::kCall:
        return call(n);
      default:
        return Failf("unsupported expression type: {}", kindName(n.kind));
    }
  }

 private:
  static Result<Value> literal(const Node& n) {
    Value v;
    switch (n.litKind) {
      case Tok::kString:
        v.type = Value::Type::kText;
        // Still a view: it is copied when a call puts it into a tree.
        v.text = n.value;
        return v;
      case Tok::kInt:
      case Tok::kFloat:
        v.type = Value::Type::kNumber;
        v.text = n.text;
        return v;
      case Tok::kChar:
        return Failf("unsupported function argument type: '{}'", "CHAR");
      case Tok::kImag:
        return Failf("unsupported function argument type: '{}'", "IMAG");
      default:
        return Failf("unsupported function argument type: '{}'", n.text);
    }
  }

  // An expression in argument position.
  Result<Value> argument(const Node& n) {
    switch (n.kind) {
      case Kind::kBasicLit:
        return literal(n);
      case Kind::kIdent:
        return Failf("{} is not defined", n.text);
      case Kind::kSelector: {
        // A dotted name; anything else under the dots is judged by its own kind.
        const Node* base = &n;
        while (base->kind == Kind::kSelector) base = base->x;
        if (base->kind != Kind::kIdent) return argument(*base);
        return Failf("{} is not defined", selectorText(n));
      }
      case Kind::kIndex:
        return Failf("properties are not supported");
      default:
        // Calls and operators are allowed as arguments as far as evaluation goes. Host(Path(`/x`))
        // first yields a rule for the inner call, and the outer one then fails with "matcher Host
        // takes texts only, got a rule".
        return node(n);
    }
  }

  Result<Value> binary(const Node& n) {
    // Both sides are evaluated before the operator is looked at, so an error inside the left side
    // comes first, then one inside the right, then an unsupported operator.
    auto x = node(*n.x);
    if (!x) return x;
    auto y = node(*n.y);
    if (!y) return y;
    std::string_view joined;
    // With allowAnd off, "&&" takes the last branch and is reported as not supported; "||" does
    // not depend on the grammar.
    if (n.text == "&&" && g_.allowAnd) {
      joined = "and";
    } else if (n.text == "||") {
      joined = "or";
    } else {
      return Failf("{} is not supported", n.text);
    }
    // A literal evaluates without an error, so it has to be caught here: "Host(`a`) && `x`" fails
    // with "operator && joins rules only, got a text".
    for (const Value* side : {&*x, &*y}) {
      if (side->type != Value::Type::kRule) {
        return Failf("operator {} joins rules only, got a {}", n.text, typeName(side->type));
      }
    }
    auto t = std::make_shared<tree>();
    t->matcher = std::string(joined);
    // The subtrees are shared by pointer, not copied, and are const from here on.
    t->ruleLeft = x->rule;
    t->ruleRight = y->rule;
    Value v;
    v.type = Value::Type::kRule;
    v.rule = std::move(t);
    return v;
  }

  Result<Value> call(const Node& n) {
    std::string_view canonical;
    // Only a plain name can be a matcher. Another kind of function expression leaves canonical
    // empty and is refused together with the unknown names.
    if (n.x->kind == Kind::kIdent) canonical = canonicalMatcher(g_, n.x->text);
    if (canonical.empty()) return Failf("unsupported function: {}", selectorText(*n.x));
    auto t = std::make_shared<tree>();
    // Stores the grammar's spelling, so that HOSTHEADER and hostheader both arrive as HostHeader
    // and users of the tree compare one form.
    t->matcher = std::string(canonical);
    // Every argument is evaluated before any is checked: an evaluation error comes before a
    // type error, and the first argument that is not a text names the type.
    std::optional<Value::Type> notText;
    // For Host(1, foo) the number is noted first, but the error returned is "foo is not defined".
    // For Host(1, 2) the loop ends and the number is reported.
    for (const Node* a = n.args; a != nullptr; a = a->next) {
      auto v = argument(*a);
      if (!v) return v;
      if (v->type != Value::Type::kText) {
        if (!notText) notText = v->type;
        continue;
      }
      // The text is copied into a string the tree owns, because the view ends with the parser.
      // After a wrong type nothing more is copied, since the tree is going to be dropped.
      if (!notText) t->value.emplace_back(v->text);
    }
    if (notText) return Failf("matcher {} takes texts only, got a {}", canonical, typeName(*notText));
    Value v;
    v.type = Value::Type::kRule;
    v.rule = std::move(t);
    return v;
  }

  // Held by reference, so the grammar must outlive the evaluator.
  const grammar& g_;
};

}  // namespace

Result<parseResult> parse(std::string_view rule, const grammar& g) {
  // The parser owns the nodes and the decoded strings, so it has to stay in scope until ev.node
  // has returned.
  Parser p(rule);
  auto expr = p.ParseExpr();
  if (!expr) return platform::core::Failure(expr.error());
  Evaluator ev(g);
  auto v = ev.node(**expr);
  if (!v) return platform::core::Failure(v.error());
  // A lone literal such as `x` or 12 is no error but yields a result without a rule, so callers
  // must check the pointer before using it.
  if (v->type != Value::Type::kRule) return parseResult{};
  return parseResult{v->rule};
}

}  // namespace engine::rules
