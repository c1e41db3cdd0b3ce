/*
 * Turns template text into output in three stages: the lexer cuts the text into tokens, the parser
 * builds a tree of nodes and pipelines from them, and the executor walks that tree with the
 * caller's data. Syntax errors and unknown function names surface while parsing; undefined
 * variables, bad field access and failing functions surface only while executing. Parsed templates
 * keep the tree and the function map behind shared pointers to const, and every execution gets its
 * own variable stack and output buffer. Each stage relies on guarantees of the one before, such as
 * a closing EOF token and pipelines that are never empty.
 */
#include "platform/template/template.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <vector>

#include "platform/template/builtins.h"

namespace platform::tmpl {

using core::Error;
using core::Failure;
using core::Result;
using core::Status;

namespace detail {

struct Pipeline;

// One term of a command. `name` is set for variables and functions, `literal` for constants and
// `pipe` for a parenthesized pipeline; `fields` is then looked up step by step on the resulting
// value.
struct Operand {
  enum class Kind { kDot, kField, kVariable, kFunction, kLiteral, kPipe };
  Kind kind = Kind::kDot;
  std::string name;                 // variable ("$x") or function name
  // `.A.B` is a single kField operand with fields A and B, both looked up from dot.
  std::vector<std::string> fields;  // field chain applied to the term
  Value literal;
  std::shared_ptr<const Pipeline> pipe;
};

// A function with its arguments, or one plain value. ParsePipeline never stores a command without
// operands, and the evaluation code calls front() on that ground.
struct Command {
  std::vector<Operand> args;
};

// Commands run from left to right, each result becoming the last argument of the next one.
struct Pipeline {
  std::vector<std::string> decl;  // declared or assigned variables
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
  int line = 1;
};

// Node contains lists of Node, so the alias is needed before the type is complete; std::vector
// permits that as long as Node is complete before the list is used.
struct Node;
using NodeList = std::vector<Node>;

// kText uses only `text`, kAction only `pipe`; the control kinds use `pipe`, `list` and
// `else_list`.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kText;
  std::string text;
  std::shared_ptr<const Pipeline> pipe;
  NodeList list;
  NodeList else_list;
  int line = 1;
};

struct Tree {
  NodeList root;
};

}  // namespace detail

namespace {

using detail::Command;
using detail::Node;
using detail::NodeList;
using detail::Operand;
using detail::Pipeline;

enum class Tok {
  kText,
  kLeft,
  kRight,
  kDot,
  kField,
  kVariable,
  kIdent,
  kString,
  kNumber,
  kBool,
  kNil,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

struct Token {
  Tok type;
  std::string text;
  int line;
  // Tells `.A.B`, one chain, from `.A .B`, two operands. ParseChain depends on it.
  bool glued = false;  // no blank between this token and the previous one
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so UTF-8 letters can stand in field and variable
// names. The cast matters where char is signed, since such bytes would compare as negative.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Alternates between plain text and actions. Name and input are only viewed and must outlive the
// lexer, but the tokens own their text.
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view text) : name_(name), in_(text) {}

  Result<std::vector<Token>> Run() {
    while (pos_ < in_.size()) {
      size_t open = in_.find("{{", pos_);
      if (open == std::string_view::npos) {
        Emit(Tok::kText, std::string(in_.substr(pos_)));
        pos_ = in_.size();
        break;
      }
      std::string text(in_.substr(pos_, open - pos_));
      // The minus is a trim marker only when a blank follows it; `{{-3}}` is the number -3.
      bool trim_left = open + 3 < in_.size() && in_[open + 2] == '-' && IsSpace(in_[open + 3]);
      if (trim_left) {
        while (!text.empty() && IsSpace(text.back())) text.pop_back();
      }
      if (!text.empty()) Emit(Tok::kText, std::move(text));
      // Counted after the text is emitted, so the text token carries the line it starts on. The
      // count runs over the input, not the trimmed copy, so newlines that were trimmed away still
      // advance the line.
      line_ += Count(pos_, open);
      pos_ = open + 2 + (trim_left ? 2 : 0);
      if (auto s = LexAction(); !s) return Failure(s.error());
    }
    // The parser stops on this token and never moves past it, so even an empty input yields one
    // token.
    tokens_.push_back({Tok::kEOF, "", line_});
    return std::move(tokens_);
  }

 private:
  int Count(size_t from, size_t to) const {
    return static_cast<int>(std::count(in_.begin() + from, in_.begin() + to, '\n'));
  }

  void Emit(Tok type, std::string text, bool glued = false) {
    tokens_.push_back({type, std::move(text), line_, glued});
  }

  Error Fail(std::string_view msg) const { return core::NewError("template: {}:{}: {}", name_, line_, msg); }

  // After the right delimiter: a trim marker drops the blanks that follow.
  void CloseAction(bool trim_right) {
    if (trim_right) {
      size_t p = pos_;
      while (p < in_.size() && IsSpace(in_[p])) ++p;
      // Dropped newlines still have to be counted, or later error messages would name too low a
      // line.
      line_ += Count(pos_, p);
      pos_ = p;
    }
  }

  // Matches " -}}" or "}}" at pos_; returns the length consumed, 0 when neither.
  size_t RightDelimAt(size_t p, bool* trim) const {
    // `p` may equal the input size, where substr gives an empty view; a larger value would make it
    // throw.
    if (in_.substr(p, 2) == "}}") {
      *trim = false;
      return 2;
    }
    if (p < in_.size() && IsSpace(in_[p]) && in_.substr(p + 1, 3) == "-}}") {
      *trim = true;
      return 4;
    }
    return 0;
  }

  Status LexAction() {
    // Comments: "{{/* ... */}}", possibly with trim markers.
    if (in_.substr(pos_, 2) == "/*") {
      size_t end = in_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) return Failure(Fail("unclosed comment"));
      line_ += Count(pos_, end);
      bool trim = false;
      size_t n = RightDelimAt(end + 2, &trim);
      if (n == 0) return Failure(Fail("comment ends before closing delimiter"));
      pos_ = end + 2 + n;
      CloseAction(trim);
      return {};
    }
    Emit(Tok::kLeft, "{{");
    bool glued = true;
    while (true) {
      if (pos_ >= in_.size()) return Failure(Fail("unclosed action"));
      bool trim = false;
      // This has to come before blanks are skipped: the blank in ` -}}` belongs to the delimiter,
      // and once it was consumed the minus would be read as the start of a number. With several
      // blanks, the earlier ones are skipped one by one until the last one matches.
      if (size_t n = RightDelimAt(pos_, &trim); n > 0) {
        pos_ += n;
        Emit(Tok::kRight, "}}");
        CloseAction(trim);
        return {};
      }
      char c = in_[pos_];
      if (IsSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
        glued = false;
        continue;
      }
      size_t start = pos_;
      if (c == '(') {
        ++pos_;
        Emit(Tok::kLParen, "(", glued);
      } else if (c == ')') {
        ++pos_;
        Emit(Tok::kRParen, ")", glued);
      } else if (c == '|') {
        ++pos_;
        Emit(Tok::kPipe, "|", glued);
      } else if (c == ',') {
        ++pos_;
        Emit(Tok::kComma, ",", glued);
      } else if (c == ':' && in_.substr(pos_, 2) == ":=") {
        pos_ += 2;
        Emit(Tok::kDeclare, ":=", glued);
      } else if (c == '=') {
        ++pos_;
        Emit(Tok::kAssign, "=", glued);
      } else if (c == '"') {
        auto s = LexQuoted();
        if (!s) return Failure(s.error());
        Emit(Tok::kString, std::move(*s), glued);
      } else if (c == '`') {
        size_t end = in_.find('`', pos_ + 1);
        if (end == std::string_view::npos) return Failure(Fail("unterminated raw quoted string"));
        std::string s(in_.substr(pos_ + 1, end - pos_ - 1));
        line_ += Count(pos_, end);
        pos_ = end + 1;
        Emit(Tok::kString, std::move(s), glued);
      } else if (c == '.' && (pos_ + 1 >= in_.size() || !IsAlnum(in_[pos_ + 1]) ||
                              (in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9'))) {
        // A dot before a digit starts a number such as `.5`; a dot before any other name character
        // starts a field, and a dot on its own is the current value.
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
          LexNumber(glued);
        } else {
          ++pos_;
          Emit(Tok::kDot, ".", glued);
        }
      } else if (c == '.') {
        ++pos_;
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        Emit(Tok::kField, std::string(in_.substr(start + 1, pos_ - start - 1)), glued);
      } else if (c == '$') {
        // A lone `$` is a valid name: the executor binds it to the root data.
        ++pos_;
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        Emit(Tok::kVariable, std::string(in_.substr(start, pos_ - start)), glued);
      } else if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
        LexNumber(glued);
      } else if (IsAlnum(c)) {
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        // Only true, false and nil get their own tokens. Words such as `if` and `end` stay
        // identifiers, and the parser gives them meaning just by their place after the left
        // delimiter.
        std::string word(in_.substr(start, pos_ - start));
        if (word == "true" || word == "false") {
          Emit(Tok::kBool, std::move(word), glued);
        } else if (word == "nil") {
          Emit(Tok::kNil, std::move(word), glued);
        } else {
          Emit(Tok::kIdent, std::move(word), glued);
        }
      } else {
        return Failure(Fail(fmt::format("unexpected {:?} in command", std::string(1, c))));
      }
      glued = true;
    }
  }

  // Takes letters as well, so `12abc` becomes one token that ParseNumber rejects instead of a
  // number followed by a name. A sign inside the token is accepted only after e or E, as in
  // `1e-5`.
  void LexNumber(bool glued) {
    size_t start = pos_;
    if (in_[pos_] == '-' || in_[pos_] == '+') ++pos_;
    while (pos_ < in_.size() &&
           (IsAlnum(in_[pos_]) || in_[pos_] == '.' ||
            ((in_[pos_] == '-' || in_[pos_] == '+') && (in_[pos_ - 1] == 'e' || in_[pos_ - 1] == 'E')))) {
      ++pos_;
    }
    Emit(Tok::kNumber, std::string(in_.substr(start, pos_ - start)), glued);
  }

  Result<std::string> LexQuoted() {
    std::string out;
    ++pos_;
    while (pos_ < in_.size()) {
      char c = in_[pos_++];
      if (c == '"') return out;
      // A quoted string can't span lines; a raw string in backquotes can, which is why only that
      // branch counts newlines.
      if (c == '\n') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= in_.size()) break;
      char e = in_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
        case '"':
        case '\'':
          out += e;
          break;
        default:
          return Failure(Fail(fmt::format("unknown escape sequence: \\{}", e)));
      }
    }
    return Failure(Fail("unterminated quoted string"));
  }

  std::string_view name_;
  std::string_view in_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

// Recursive descent over the token list. The function map serves only to reject unknown names; no
// function is called here.
class Parser {
 public:
  Parser(std::string_view name, std::vector<Token> tokens, const FuncMap& funcs)
      : name_(name), toks_(std::move(tokens)), funcs_(funcs) {}

  Result<NodeList> Run() {
    std::string term;
    auto list = ParseList(&term);
    if (!list) return list;
    // ParseList also stops at `end` and `else`, which have no opening control at this level. The
    // doubled braces print as `{{end}}`.
    if (!term.empty()) return Failure(Fail(fmt::format("unexpected {{{{{}}}}}", term)));
    return list;
  }

 private:
  // Looking past the end gives the EOF token again, so lookahead needs no bounds check by the
  // callers.
  const Token& Peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  // The reference points into `toks_`, which does not change after construction, so it stays valid
  // while parsing goes on.
  const Token& Next() {
    const Token& t = Peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }

  Error Fail(std::string_view msg) const { return core::NewError("template: {}:{}: {}", name_, Peek().line, msg); }

  Status Expect(Tok type, std::string_view context) {
    if (Peek().type != type) {
      if (Peek().type == Tok::kEOF) return Failure(Fail("unexpected EOF"));
      return Failure(Fail(fmt::format("unexpected {:?} in {}", Peek().text.empty() ? "EOF" : Peek().text, context)));
    }
    Next();
    return {};
  }

  // Parses nodes until EOF or an {{end}} / {{else}}; `term` receives "end", "else" or "".
  Result<NodeList> ParseList(std::string* term) {
    NodeList list;
    term->clear();
    while (true) {
      const Token& t = Peek();
      if (t.type == Tok::kEOF) return list;
      if (t.type == Tok::kText) {
        Node text;
        text.kind = Node::Kind::kText;
        text.text = t.text;
        text.line = t.line;
        list.push_back(std::move(text));
        Next();
        continue;
      }
      // A left delimiter.
      Next();
      // Tokens outside an action are either text or EOF, so the one just consumed was the left
      // delimiter.
      const Token& word = Peek();
      if (word.type == Tok::kIdent && (word.text == "end" || word.text == "else")) {
        *term = word.text;
        Next();
        // After `else` the right delimiter is left unread, because ParseControl must first see
        // whether `if` or `with` follows.
        if (*term == "end") {
          if (auto s = Expect(Tok::kRight, "end"); !s) return Failure(s.error());
        }
        return list;
      }
      if (word.type == Tok::kIdent && (word.text == "if" || word.text == "range" || word.text == "with")) {
        std::string kw = word.text;
        Next();
        auto node = ParseControl(kw);
        if (!node) return Failure(node.error());
        list.push_back(std::move(*node));
        continue;
      }
      int line = word.line;
      auto pipe = ParsePipeline(false);
      if (!pipe) return Failure(pipe.error());
      if (auto s = Expect(Tok::kRight, "command"); !s) return Failure(s.error());
      Node action;
      action.kind = Node::Kind::kAction;
      action.pipe = std::move(*pipe);
      action.line = line;
      list.push_back(std::move(action));
    }
  }

  // After "{{if", "{{range" or "{{with" (or "{{else if" / "{{else with"): the pipeline, the
  // body, an optional else part and the shared {{end}}.
  Result<Node> ParseControl(const std::string& kw) {
    Node node;
    node.kind = kw == "if" ? Node::Kind::kIf : kw == "range" ? Node::Kind::kRange : Node::Kind::kWith;
    node.line = Peek().line;
    auto pipe = ParsePipeline(kw == "range");
    if (!pipe) return Failure(pipe.error());
    node.pipe = std::move(*pipe);
    if (auto s = Expect(Tok::kRight, kw); !s) return Failure(s.error());
    std::string term;
    auto list = ParseList(&term);
    if (!list) return Failure(list.error());
    if (term.empty()) return Failure(Fail("unexpected EOF"));
    node.list = std::move(*list);
    if (term == "else") {
      // The keyword must repeat the outer one. `{{if .A}}a{{else if .B}}b{{else}}c{{end}}` gives
      // an outer node whose else_list holds one inner node with body b and else c. The inner call
      // consumes the single `{{end}}`, so the outer one returns without expecting another.
      if (Peek().type == Tok::kIdent && Peek().text == kw && kw != "range") {
        // "else if" / "else with": a nested control whose {{end}} closes both.
        Next();
        auto nested = ParseControl(kw);
        if (!nested) return Failure(nested.error());
        node.else_list.push_back(std::move(*nested));
        return node;
      }
      if (auto s = Expect(Tok::kRight, "else"); !s) return Failure(s.error());
      auto else_list = ParseList(&term);
      if (!else_list) return Failure(else_list.error());
      // A second `{{else}}` in the same control ends up here.
      if (term != "end") {
        return Failure(Fail(term.empty() ? "unexpected EOF" : "expected end; found {{else}}"));
      }
      node.else_list = std::move(*else_list);
    }
    return node;
  }

  // Stops before the closing delimiter or parenthesis and leaves it for the caller to check. Only
  // range accepts the two-variable form `$i, $e :=`.
  Result<std::shared_ptr<const Pipeline>> ParsePipeline(bool in_range) {
    auto pipe = std::make_shared<Pipeline>();
    pipe->line = Peek().line;
    auto is_decl = [&](size_t at) { return Peek(at).type == Tok::kDeclare || Peek(at).type == Tok::kAssign; };
    if (Peek().type == Tok::kVariable && is_decl(1)) {
      pipe->decl.push_back(Peek().text);
      pipe->assign = Peek(1).type == Tok::kAssign;
      Next();
      Next();
    } else if (in_range && Peek().type == Tok::kVariable && Peek(1).type == Tok::kComma &&
               Peek(2).type == Tok::kVariable && is_decl(3)) {
      pipe->decl.push_back(Peek().text);
      pipe->decl.push_back(Peek(2).text);
      pipe->assign = Peek(3).type == Tok::kAssign;
      // Skips both variables, the comma and the operator.
      for (int i = 0; i < 4; ++i) Next();
    }
    while (true) {
      Command cmd;
      while (true) {
        Tok t = Peek().type;
        if (t == Tok::kPipe || t == Tok::kRight || t == Tok::kRParen || t == Tok::kEOF) break;
        auto op = ParseOperand();
        if (!op) return Failure(op.error());
        cmd.args.push_back(std::move(*op));
      }
      if (cmd.args.empty()) {
        if (Peek().type == Tok::kEOF) return Failure(Fail("unexpected EOF"));
        // `{{ }}` gives the first message, `{{ .A | }}` the second.
        return Failure(Fail(pipe->cmds.empty() ? "missing value for command" : "missing command"));
      }
      pipe->cmds.push_back(std::move(cmd));
      if (Peek().type != Tok::kPipe) break;
      Next();
    }
    return std::shared_ptr<const Pipeline>(std::move(pipe));
  }

  // Takes only fields written without a blank, so `(first .L).Name` is one operand while `lower .A
  // .B` keeps two arguments.
  void ParseChain(Operand& op) {
    while (Peek().type == Tok::kField && Peek().glued) op.fields.push_back(Next().text);
  }

  Result<Operand> ParseOperand() {
    const Token& t = Next();
    Operand op;
    switch (t.type) {
      case Tok::kDot:
        op.kind = Operand::Kind::kDot;
        return op;
      case Tok::kField:
        op.kind = Operand::Kind::kField;
        op.fields.push_back(t.text);
        ParseChain(op);
        return op;
      case Tok::kVariable:
        op.kind = Operand::Kind::kVariable;
        op.name = t.text;
        ParseChain(op);
        return op;
      case Tok::kIdent:
        // Checking here makes a misspelled function fail in Parse, even inside a branch that would
        // never run.
        if (!IsBuiltin(t.text) && !funcs_.contains(t.text)) {
          return Failure(core::NewError("template: {}:{}: function {:?} not defined", name_, t.line, t.text));
        }
        op.kind = Operand::Kind::kFunction;
        op.name = t.text;
        return op;
      case Tok::kString:
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(t.text);
        return op;
      case Tok::kBool:
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(t.text == "true");
        return op;
      case Tok::kNil:
        op.kind = Operand::Kind::kLiteral;
        // `literal` keeps its default Value, which stands for nil.
        return op;
      case Tok::kNumber: {
        op.kind = Operand::Kind::kLiteral;
        auto v = ParseNumber(t.text);
        if (!v) {
          return Failure(core::NewError("template: {}:{}: bad number syntax: {:?}", name_, t.line, t.text));
        }
        op.literal = *v;
        return op;
      }
      case Tok::kLParen: {
        auto pipe = ParsePipeline(false);
        if (!pipe) return Failure(pipe.error());
        if (auto s = Expect(Tok::kRParen, "parenthesized pipeline"); !s) {
          return Failure(s.error());
        }
        op.kind = Operand::Kind::kPipe;
        op.pipe = std::move(*pipe);
        ParseChain(op);
        return op;
      }
      case Tok::kEOF:
        return Failure(Fail("unexpected EOF"));
      default:
        return Failure(core::NewError("template: {}:{}: unexpected {:?} in operand", name_, t.line, t.text));
    }
  }

  // Tries int64 first and double second: `80` becomes an integer, while `1.5` stops the integer
  // parse at the dot and is read again as a double. Decimal integers beyond int64 also end up as
  // doubles. The whole text must be consumed, so trailing letters give nullopt.
  static std::optional<Value> ParseNumber(const std::string& text) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      // The sign is taken off by hand because std::from_chars accepts no leading plus and no sign
      // before a `0x` prefix.
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    }
    int64_t i = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i, base);
    if (ec == std::errc() && p == s.data() + s.size()) return Value(neg ? -i : i);
    if (base != 10) return std::nullopt;
    double d = 0;
    auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec2 == std::errc() && q == s.data() + s.size()) return Value(neg ? -d : d);
    return std::nullopt;
  }

  std::string_view name_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  const FuncMap& funcs_;
};

// Holds the state of a single execution. Variables form a stack: a scope remembers the size on
// entry and cuts back to it on exit, and lookups go from the top so inner names hide outer ones.
class Executor {
 public:
  Executor(std::string_view name, const FuncMap& funcs, const Value& root) : name_(name), funcs_(funcs) {
    // The root data sits at the bottom of the stack, so `$` still reaches it after range or with
    // has changed dot.
    vars_.emplace_back("$", root);
  }

  Status Walk(const Value& dot, const NodeList& list) {
    for (const Node& node : list) {
      if (auto s = WalkNode(dot, node); !s) return s;
    }
    return {};
  }

  std::string& Out() { return out_; }

 private:
  Error Fail(int line, std::string_view msg) const { return core::NewError("template: {}:{}: {}", name_, line, msg); }

  Status WalkScoped(const Value& dot, const NodeList& list) {
    size_t mark = vars_.size();
    Status s = Walk(dot, list);
    vars_.resize(mark);
    return s;
  }

  Status WalkNode(const Value& dot, const Node& node) {
    switch (node.kind) {
      case Node::Kind::kText:
        out_ += node.text;
        return {};
      case Node::Kind::kAction: {
        auto v = EvalPipeline(dot, *node.pipe, true);
        if (!v) return Failure(v.error());
        // An action that declares or assigns prints nothing.
        if (node.pipe->decl.empty()) out_ += v->String();
        return {};
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        // The mark is taken before the pipeline runs, so in `{{if $x := .A}}` the variable is
        // visible in both branches and gone afterwards.
        size_t mark = vars_.size();
        auto v = EvalPipeline(dot, *node.pipe, true);
        if (!v) return Failure(v.error());
        Status s;
        if (v->Truth()) {
          // Only the main branch of `with` moves dot to the value; its else branch keeps the outer
          // dot.
          s = WalkScoped(node.kind == Node::Kind::kWith ? *v : dot, node.list);
        } else {
          s = WalkScoped(dot, node.else_list);
        }
        vars_.resize(mark);
        return s;
      }
      case Node::Kind::kRange:
        return WalkRange(dot, node);
    }
    return {};
  }

  Status WalkRange(const Value& dot, const Node& node) {
    size_t mark = vars_.size();
    // Passes false because the loop variables receive the elements, not the whole list.
    auto v = EvalPipeline(dot, *node.pipe, false);
    if (!v) return Failure(v.error());
    const auto& decl = node.pipe->decl;
    auto body = [&](const Value& key, const Value& elem) -> Status {
      size_t inner = vars_.size();
      // A single variable receives the element, not its index; with two, the first gets the index
      // or map key.
      if (decl.size() == 1) SetVar(decl[0], elem, node.pipe->assign);
      if (decl.size() == 2) {
        SetVar(decl[0], key, node.pipe->assign);
        SetVar(decl[1], elem, node.pipe->assign);
      }
      Status s = Walk(elem, node.list);
      // Drops what this round declared. An assignment with `=` to an outer variable survives,
      // since SetVar changed that entry in place below the mark.
      vars_.resize(inner);
      return s;
    };
    Status s;
    bool empty = true;
    switch (v->kind()) {
      case Value::Kind::kList: {
        int64_t i = 0;
        for (const Value& e : v->AsList()) {
          empty = false;
          s = body(Value(i++), e);
          if (!s) break;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, e] : v->AsMap()) {
          empty = false;
          s = body(Value(k), e);
          if (!s) break;
        }
        break;
      // Nil counts as an empty list and leads to the else part.
      case Value::Kind::kNil:
        break;
      default:
        vars_.resize(mark);
        return Failure(Fail(node.line, fmt::format("range can't iterate over {}", v->String())));
    }
    // The else part runs only if no element was seen, and with the outer dot.
    if (s && empty) s = WalkScoped(dot, node.else_list);
    vars_.resize(mark);
    return s;
  }

  // An assignment overwrites the innermost variable of that name; a declaration pushes a new entry
  // even if the name exists, hiding the older one.
  void SetVar(const std::string& name, const Value& v, bool assign) {
    if (assign) {
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == name) {
          it->second = v;
          return;
        }
      }
    }
    vars_.emplace_back(name, v);
  }

  Result<Value> EvalPipeline(const Value& dot, const Pipeline& pipe, bool declare) {
    // An empty optional means that nothing was piped, which differs from a piped nil: the latter
    // is still passed on as an argument. In `.Name | trimPrefix "Web."` the second command gets
    // "Web." and then the name.
    std::optional<Value> final;
    for (const Command& cmd : pipe.cmds) {
      auto v = EvalCommand(dot, cmd, final ? &*final : nullptr, pipe.line);
      if (!v) return v;
      final = std::move(*v);
    }
    if (declare) {
      for (const std::string& name : pipe.decl) {
        // Assigning to an unknown name is found only here, at execution, because the parser keeps
        // no list of variables.
        if (pipe.assign && !HasVar(name)) {
          return Failure(Fail(pipe.line, fmt::format("undefined variable: {}", name)));
        }
        SetVar(name, *final, pipe.assign);
      }
    }
    return std::move(*final);
  }

  bool HasVar(const std::string& name) const {
    return std::any_of(vars_.begin(), vars_.end(), [&](const auto& v) { return v.first == name; });
  }

  Result<Value> EvalCommand(const Value& dot, const Command& cmd, const Value* final, int line) {
    const Operand& first = cmd.args.front();
    if (first.kind == Operand::Kind::kFunction) return CallFunction(dot, cmd, final, line);
    // Plain values take neither arguments nor a piped value, so `{{ .A .B }}` and `{{ .A | .B }}`
    // both fail.
    if (cmd.args.size() > 1 || final != nullptr) {
      return Failure(Fail(line, "can't give argument to non-function"));
    }
    return EvalOperand(dot, first, line);
  }

  Result<Value> EvalOperand(const Value& dot, const Operand& op, int line) {
    Value base;
    switch (op.kind) {
      case Operand::Kind::kDot:
      case Operand::Kind::kField:
        base = dot;
        break;
      case Operand::Kind::kVariable: {
        auto it = std::find_if(vars_.rbegin(), vars_.rend(), [&](const auto& v) { return v.first == op.name; });
        if (it == vars_.rend()) {
          return Failure(Fail(line, fmt::format("undefined variable: {}", op.name)));
        }
        base = it->second;
        break;
      }
      case Operand::Kind::kLiteral:
        base = op.literal;
        break;
      case Operand::Kind::kPipe: {
        size_t mark = vars_.size();
        auto v = EvalPipeline(dot, *op.pipe, true);
        // Variables declared inside parentheses end with them.
        vars_.resize(mark);
        if (!v) return v;
        base = std::move(*v);
        break;
      }
      case Operand::Kind::kFunction: {
        // A bare function name used as an argument is called without arguments.
        Command cmd;
        cmd.args.push_back(op);
        return CallFunction(dot, cmd, nullptr, line);
      }
    }
    for (const std::string& f : op.fields) {
      if (base.kind() == Value::Kind::kMap) {
        const Value* next = base.Field(f);
        // `next` may point into `base`, so the conditional's temporary copy matters: it is
        // complete before `base` is overwritten. A missing key is no error in itself, but a
        // further field on the resulting nil is.
        base = next == nullptr ? Value() : *next;
        continue;
      }
      if (base.IsNil()) {
        return Failure(Fail(line, fmt::format("nil pointer evaluating .{}", f)));
      }
      return Failure(Fail(line, fmt::format("can't evaluate field {} in type {}", f, base.KindName())));
    }
    return base;
  }

  Result<Value> CallFunction(const Value& dot, const Command& cmd, const Value* final, int line) {
    const std::string& name = cmd.args.front().name;
    std::span<const Operand> rest(cmd.args.begin() + 1, cmd.args.end());
    // "and" and "or" stop at the first argument that decides the result.
    if (name == "and" || name == "or") {
      size_t n = rest.size() + (final ? 1 : 0);
      if (n == 0) return Failure(Fail(line, fmt::format("wrong number of args for {}", name)));
      Value v;
      for (size_t i = 0; i < n; ++i) {
        if (i < rest.size()) {
          auto a = EvalOperand(dot, rest[i], line);
          if (!a) return a;
          v = std::move(*a);
        } else {
          v = *final;
        }
        // `and` stops at the first false value and `or` at the first true one. The result is that
        // value itself, not a bool: `and 1 0 2` gives 0 without evaluating 2, and `or 0 5` gives
        // 5. If nothing decides, the last value is returned.
        if (v.Truth() != (name == "and")) break;
      }
      return v;
    }
    std::vector<Value> args;
    for (const Operand& op : rest) {
      auto a = EvalOperand(dot, op, line);
      if (!a) return a;
      args.push_back(std::move(*a));
    }
    if (final != nullptr) args.push_back(*final);
    // Both branches below replace this initial failure.
    Result<Value> r = Failure(Error(""));
    // The caller's functions are looked up first and so override builtins of the same name, except
    // `and` and `or`, which were handled above.
    if (auto it = funcs_.find(name); it != funcs_.end()) {
      r = it->second(args);
    } else {
      r = CallBuiltin(name, args);
    }
    if (!r) {
      // Adds the place to the function's own message, as in "template: t:1: error calling lower:
      // lower: argument 1 is a ...".
      return Failure(Fail(line, fmt::format("error calling {}: {}", name, r.error().What())));
    }
    return r;
  }

  std::string_view name_;
  const FuncMap& funcs_;
  std::vector<std::pair<std::string, Value>> vars_;
  std::string out_;
};

}  // namespace

Template::Template(std::string name, std::shared_ptr<const detail::Tree> tree, std::shared_ptr<const FuncMap> funcs)
    : name_(std::move(name)), tree_(std::move(tree)), funcs_(std::move(funcs)) {}

Result<Template> Template::Parse(std::string_view name, std::string_view text, FuncMap funcs) {
  auto tokens = Lexer(name, text).Run();
  if (!tokens) return Failure(tokens.error());
  // The map is shared before parsing because the parser holds a reference to it, and the finished
  // template keeps the same map, so the names checked are the ones called later. `name` and `text`
  // are needed only during this call.
  auto shared_funcs = std::make_shared<const FuncMap>(std::move(funcs));
  auto root = Parser(name, std::move(*tokens), *shared_funcs).Run();
  if (!root) return Failure(root.error());
  auto tree = std::make_shared<detail::Tree>();
  tree->root = std::move(*root);
  return Template(std::string(name), std::move(tree), std::move(shared_funcs));
}

// The tree is only read, so one template can be executed repeatedly with different data. On
// failure the output written so far is discarded and only the error is returned.
Result<std::string> Template::Execute(const Value& data) const {
  Executor exec(name_, *funcs_, data);
  if (auto s = exec.Walk(data, tree_->root); !s) return Failure(s.error());
  return std::move(exec.Out());
}

}  // namespace platform::tmpl
