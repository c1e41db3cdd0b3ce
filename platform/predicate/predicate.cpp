/*
 * Turns an expression's text into a checked tree and runs that tree against an Env. Compile drives
 * the path: Lexer cuts the text into tokens, Parser builds nodes from them by recursive descent
 * while checking names, argument counts and kinds against the function list, and the resulting
 * Predicate holds the root. Mistakes in the expression therefore surface in Compile, and Eval has
 * no error to return. The two halves share only the tree, in which a function is stored as its
 * index in the list given to Compile, so the Env must number its functions in that same order.
 */
#include "platform/predicate/predicate.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace platform::predicate {

using core::Error;
using core::Failure;
using core::Result;

enum class Op { kEq, kNe, kLt, kLe, kGt, kGe };

// One step of the tree, with the fields in use depending on type. A kCall uses fn and args, a
// kCompare adds op and literal, and kAnd and kOr use only left and right, which must both be set
// because EvalNode dereferences them unchecked.
struct Predicate::Node {
  enum Type { kCall, kCompare, kAnd, kOr } type;
  std::size_t fn = 0;
  std::vector<Value> args;
  Op op = Op::kEq;
  Value literal;
  std::shared_ptr<const Node> left, right;
};

namespace {

// Both operands share one type, so no numeric conversion happens here. For doubles the usual NaN
// rule holds: with a NaN operand only != is true.
template <typename T>
bool Compare(Op op, const T& a, const T& b) {
  switch (op) {
    case Op::kEq:
      return a == b;
    case Op::kNe:
      return a != b;
    case Op::kLt:
      return a < b;
    case Op::kLe:
      return a <= b;
    case Op::kGt:
      return a > b;
    case Op::kGe:
      return a >= b;
  }
  return false;
}

// Walks the tree recursively and stops as soon as the left side decides. In `IsNetworkError() &&
// Attempts() <= 2` a false first call means Attempts is not asked at all, so an Env cannot count
// on being called for each function in the text.
bool EvalNode(const Predicate::Node& n, const Env& env) {
  switch (n.type) {
    case Predicate::Node::kAnd:
      return EvalNode(*n.left, env) && EvalNode(*n.right, env);
    case Predicate::Node::kOr:
      return EvalNode(*n.left, env) || EvalNode(*n.right, env);
    case Predicate::Node::kCall: {
      Value v = env.Call(n.fn, n.args);
      const bool* b = std::get_if<bool>(&v);
      // A result that is not a bool counts as false instead of throwing.
      return b != nullptr && *b;
    }
    case Predicate::Node::kCompare: {
      Value v = env.Call(n.fn, n.args);
      // Must come before the visit: equal indexes mean equal types, which keeps the std::get below
      // from throwing. An Env that answers with the wrong kind makes the comparison false, even
      // for !=.
      if (v.index() != n.literal.index()) return false;
      return std::visit(
          [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            return Compare(n.op, a, std::get<T>(n.literal));
          },
          v);
    }
  }
  return false;
}

std::string_view KindText(Kind k) {
  switch (k) {
    case Kind::kBool:
      return "a condition";
    case Kind::kInt:
      return "an integer";
    case Kind::kFloat:
      return "a decimal";
    case Kind::kString:
      return "a text";
  }
  return "a value";
}

// The case numbers are the positions of the alternatives in Value, so reordering that variant
// means changing this switch too.
Kind KindOf(const Value& v) {
  switch (v.index()) {
    case 0:
      return Kind::kBool;
    case 1:
      return Kind::kInt;
    case 2:
      return Kind::kFloat;
    default:
      return Kind::kString;
  }
}

// Only kOp tokens carry a meaningful op and only literals a meaningful value. The offset counts
// bytes from zero and serves the error messages.
struct Token {
  enum Type { kEnd, kIdent, kInt, kFloat, kString, kLParen, kRParen, kComma, kAnd, kOr, kOp } type;
  std::string text;  // as written
  Value value;       // literals
  Op op = Op::kEq;
  std::size_t offset = 0;
};

// The end token has empty text, so it gets its own wording instead of a pair of empty quotes.
std::string Describe(const Token& t) {
  if (t.type == Token::kEnd) return "end of the expression";
  return fmt::format("'{}' at offset {}", t.text, t.offset);
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // On success the list ends with one kEnd token, even for blank input; Parser relies on it to
  // stop. Numbers start with a digit, so `-1` and `.5` fail as unexpected characters.
  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      Token t;
      t.offset = pos_;
      if (pos_ >= text_.size()) {
        t.type = Token::kEnd;
        out.push_back(std::move(t));
        return out;
      }
      char c = text_[pos_];
      // Two characters of lookahead, or one at the end of the text. The two-character operators
      // have to be tried before the single ones: otherwise `<=` would be read as `<` followed by a
      // stray `=`, and `!=` would be reported as negation.
      auto two = text_.substr(pos_, 2);
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
          ++pos_;
        }
        t.type = Token::kIdent;
        t.text = std::string(text_.substr(start, pos_ - start));
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        auto num = Number(t);
        if (!num) return Failure(num.error());
      } else if (c == '"' || c == '`') {
        auto str = String(t);
        if (!str) return Failure(str.error());
      } else if (two == "&&" || two == "||") {
        t.type = two == "&&" ? Token::kAnd : Token::kOr;
        t.text = std::string(two);
        pos_ += 2;
      } else if (two == "==" || two == "!=" || two == "<=" || two == ">=") {
        t.type = Token::kOp;
        t.text = std::string(two);
        t.op = two == "==" ? Op::kEq : two == "!=" ? Op::kNe : two == "<=" ? Op::kLe : Op::kGe;
        pos_ += 2;
      } else if (c == '<' || c == '>') {
        t.type = Token::kOp;
        t.text = std::string(1, c);
        t.op = c == '<' ? Op::kLt : Op::kGt;
        ++pos_;
      } else if (c == '(' || c == ')' || c == ',') {
        t.type = c == '(' ? Token::kLParen : c == ')' ? Token::kRParen : Token::kComma;
        t.text = std::string(1, c);
        ++pos_;
      } else if (c == '!') {
        return core::Failf("negation is not supported (offset {})", pos_);
      } else {
        return core::Failf("unexpected character '{}' at offset {}", c, pos_);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  // Reads digits, then optionally a point and more digits. The point alone decides the kind: `1`
  // is an integer, `1.0` and `1.` are decimals.
  core::Status Number(Token& t) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    t.text = std::string(text_.substr(start, pos_ - start));
    // Without this check `600s` would split into the number 600 and the name s, and the error
    // would come later and be less clear.
    if (pos_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
      return core::Failf("malformed number '{}{}' at offset {}", t.text, text_[pos_], start);
    }
    if (is_float) {
      t.type = Token::kFloat;
      t.value = std::strtod(t.text.c_str(), nullptr);
      return core::Ok();
    }
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
    // Values above the int64_t maximum end here: 9223372036854775807 is accepted, one more is
    // refused.
    if (ec != std::errc() || ptr != t.text.data() + t.text.size()) {
      return core::Failf("integer {} at offset {} is out of range", t.text, start);
    }
    t.type = Token::kInt;
    t.value = v;
    return core::Ok();
  }

  // Decodes a quoted text into value, while text keeps the source form with its quotes for
  // messages. Escapes work only in double quotes; between back quotes a backslash is an ordinary
  // character, so a back quote cannot appear inside such a text.
  core::Status String(Token& t) {
    std::size_t start = pos_;
    char quote = text_[pos_++];
    std::string value;
    for (;;) {
      if (pos_ >= text_.size()) return core::Failf("unterminated text at offset {}", start);
      char c = text_[pos_++];
      if (c == quote) break;
      if (c == '\\' && quote == '"') {
        if (pos_ >= text_.size()) return core::Failf("unterminated text at offset {}", start);
        char e = text_[pos_++];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case '\\':
            value += '\\';
            break;
          case '"':
            value += '"';
            break;
          case '\'':
            value += '\'';
            break;
          default:
            // Both the backslash and the escape letter have been consumed, so stepping back two
            // gives the offset of the backslash.
            return core::Failf("unknown escape '\\{}' at offset {}", e, pos_ - 2);
        }
        continue;
      }
      value += c;
    }
    t.type = Token::kString;
    t.text = std::string(text_.substr(start, pos_ - start));
    t.value = std::move(value);
    return core::Ok();
  }

  // A view, so the expression must outlive the Lexer; the tokens hold their own copies.
  std::string_view text_;
  std::size_t pos_ = 0;
};

using NodePtr = std::shared_ptr<const Predicate::Node>;

// One method per precedence level: Or calls And, And calls Condition, and Condition returns to Or
// for a parenthesis. Hence `a() || b() && c()` groups as `a() || (b() && c())`.
class Parser {
 public:
  // The tokens must be nonempty and end with kEnd, as Lexer::Run delivers them.
  Parser(std::vector<Token> tokens, std::span<const FunctionSpec> fns) : tokens_(std::move(tokens)), fns_(fns) {}

  Result<NodePtr> Run() {
    auto n = Or();
    if (!n) return n;
    // Or stops at the first token it cannot use, so leftovers such as the second name in `a() b()`
    // are caught here.
    if (Peek().type != Token::kEnd) return Unexpected(Peek());
    return n;
  }

 private:
  const Token& Peek() const { return tokens_[pos_]; }
  // Stays on the final token instead of stepping past it, which keeps Peek in range however often
  // Next is called. The returned references stay valid because tokens_ is not modified during
  // parsing.
  const Token& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  static Failure Unexpected(const Token& t) { return Failure(Error(fmt::format("unexpected {}", Describe(t)))); }

  // Chains group to the left: `a() || b() || c()` becomes Join(Join(a, b), c), so evaluation
  // follows the written order.
  Result<NodePtr> Or() {
    auto left = And();
    if (!left) return left;
    while (Peek().type == Token::kOr) {
      Next();
      auto right = And();
      if (!right) return right;
      left = Join(Predicate::Node::kOr, *left, *right);
    }
    return left;
  }

  Result<NodePtr> And() {
    auto left = Condition();
    if (!left) return left;
    while (Peek().type == Token::kAnd) {
      Next();
      auto right = Condition();
      if (!right) return right;
      left = Join(Predicate::Node::kAnd, *left, *right);
    }
    return left;
  }

  static NodePtr Join(Predicate::Node::Type type, NodePtr l, NodePtr r) {
    auto n = std::make_shared<Predicate::Node>();
    n->type = type;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Parses a parenthesised expression, a bare call or a call compared with a literal. Parentheses
  // shape the tree but leave no node of their own.
  Result<NodePtr> Condition() {
    const Token& t = Peek();
    if (t.type == Token::kLParen) {
      Next();
      auto inner = Or();
      if (!inner) return inner;
      if (Peek().type != Token::kRParen) return Unexpected(Peek());
      Next();
      return inner;
    }
    if (t.type == Token::kInt || t.type == Token::kFloat || t.type == Token::kString) {
      const Token& lit = Next();
      // Looks one token further only to choose the message: `3 > Attempts()` is told to put the
      // call on the left, a lone `3` that it is not a condition.
      if (Peek().type == Token::kOp) {
        return Failure(Error(fmt::format(
            "a comparison needs a function call on its left, got the literal {} at offset {}", lit.text, lit.offset)));
      }
      return Failure(Error(fmt::format("the literal {} at offset {} is not a condition", lit.text, lit.offset)));
    }
    if (t.type != Token::kIdent) return Unexpected(t);

    auto n = std::make_shared<Predicate::Node>();
    // Has to succeed before fns_ is indexed, since it sets n->fn.
    auto call = Call(*n);
    if (!call) return Failure(call.error());
    const FunctionSpec& fn = fns_[n->fn];
    if (Peek().type != Token::kOp) {
      if (fn.result != Kind::kBool) {
        return Failure(Error(
            fmt::format("{}() gives {}, not a condition: compare it with a value", fn.name, KindText(fn.result))));
      }
      n->type = Predicate::Node::kCall;
      return NodePtr(std::move(n));
    }
    const Token& op = Next();
    if (fn.result == Kind::kBool) {
      return Failure(Error(fmt::format("{}() is a condition and cannot be compared (offset {})", fn.name, op.offset)));
    }
    const Token& rhs = Next();
    if (rhs.type == Token::kIdent) {
      return Failure(
          Error(fmt::format("a comparison needs a literal on its right, got '{}' at offset {}", rhs.text, rhs.offset)));
    }
    if (rhs.type != Token::kInt && rhs.type != Token::kFloat && rhs.type != Token::kString) {
      return Unexpected(rhs);
    }
    // Kinds must match exactly, with no widening: a function giving a decimal can be compared with
    // `1.0` but not with `1`. This is what lets EvalNode compare the stored literal directly.
    if (KindOf(rhs.value) != fn.result) {
      return Failure(Error(fmt::format("{}() gives {} and cannot be compared with {} {}", fn.name, KindText(fn.result),
                                       KindText(KindOf(rhs.value)), rhs.text)));
    }
    if (fn.result == Kind::kString && op.op != Op::kEq && op.op != Op::kNe) {
      return Failure(
          Error(fmt::format("texts can only be compared with == and !=, got '{}' at "
                            "offset {}",
                            op.text, op.offset)));
    }
    n->type = Predicate::Node::kCompare;
    n->op = op.op;
    n->literal = rhs.value;
    return NodePtr(std::move(n));
  }

  // Parses name(args...) into n.fn and n.args.
  core::Status Call(Predicate::Node& n) {
    const Token& name = Next();
    std::optional<std::size_t> idx;
    // The scan runs to the end, so if two specs share a name the later one is used.
    for (std::size_t i = 0; i < fns_.size(); ++i) {
      if (fns_[i].name == name.text) idx = i;
    }
    if (!idx) return core::Failf("unknown function '{}' at offset {}", name.text, name.offset);
    const FunctionSpec& fn = fns_[*idx];
    if (Peek().type != Token::kLParen) return Unexpected(Peek());
    Next();
    std::vector<const Token*> args;
    if (Peek().type != Token::kRParen) {
      for (;;) {
        // After a comma an argument is required, so `F(1,)` fails here on the closing parenthesis.
        const Token& a = Next();
        if (a.type != Token::kInt && a.type != Token::kFloat && a.type != Token::kString) {
          if (a.type == Token::kIdent) {
            return core::Failf("arguments of {}() must be literals, got '{}' at offset {}", fn.name, a.text, a.offset);
          }
          return Unexpected(a);
        }
        args.push_back(&a);
        if (Peek().type == Token::kComma) {
          Next();
          continue;
        }
        if (Peek().type != Token::kRParen) return Unexpected(Peek());
        break;
      }
    }
    Next();  // ')'
    if (args.size() != fn.params.size()) {
      return core::Failf("{}() takes {} argument(s), got {}", fn.name, fn.params.size(), args.size());
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The same exact matching as for comparisons: an integer literal is refused where a decimal
      // is declared. Messages number arguments from 1.
      if (KindOf(args[i]->value) != fn.params[i]) {
        return core::Failf("argument {} of {}() must be {}, got {}", i + 1, fn.name, KindText(fn.params[i]),
                           args[i]->text);
      }
      n.args.push_back(args[i]->value);
    }
    n.fn = *idx;
    return core::Ok();
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::span<const FunctionSpec> fns_;
};

}  // namespace

bool Predicate::Eval(const Env& env) const { return EvalNode(*root_, env); }

// The function list is needed only during this call, because the tree keeps indexes and copies of
// the literals. Errors from both stages pass through fail, which adds the whole expression to the
// message and hands on the cause.
Result<Predicate> Compile(std::string_view text, std::span<const FunctionSpec> functions) {
  auto fail = [&](const Error& cause) {
    return Failure(Error(fmt::format("unable to parse expression \"{}\": {}", text, cause.What()), cause));
  };
  auto tokens = Lexer(text).Run();
  if (!tokens) return fail(tokens.error());
  auto root = Parser(std::move(*tokens), functions).Run();
  if (!root) return fail(root.error());
  return Predicate(std::move(*root));
}

}  // namespace platform::predicate
