/*
 * Recursive descent over one string, with a single cursor, pos_, that moves forward as tokens are
 * read. parseOr calls parseAnd, which calls parseUnary, which calls parsePrimary, and an opening
 * parenthesis leads back to parseOr, so the depth of the calls gives the precedence. A failure at
 * any depth is thrown as a parseError holding a byte offset; Parse catches it and asks the same
 * parser for the line and column. Nodes hold their own copies of names and texts, so the tree
 * outlives the input.
 */
#include "platform/boolexpr/boolexpr.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

namespace platform::boolexpr {

namespace {

struct parseError {
  std::size_t pos;
  std::string reason;
};

class parser {
 public:
  explicit parser(std::string_view text) : text_(text) {}

  std::shared_ptr<const Node> parseAll() {
    auto n = parseOr();
    skipSpace();
    // parseOr stops without an error at the first thing it cannot use, so leftovers are caught
    // here: `A() B()` fails at offset 4 with "B".
    if (pos_ < text_.size()) fail(fmt::format("unexpected {:?}", std::string(1, text_[pos_])));
    return n;
  }

  // Line and column (both from 1) of a byte offset.
  std::pair<std::size_t, std::size_t> where(std::size_t pos) const {
    std::size_t line = 1, col = 1;
    // An offset at the end of the text is allowed and gives the column after the last character:
    // "A() &&" fails at offset 6, reported as 1:7.
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line, col = 1;
      } else {
        ++col;
      }
    }
    return {line, col};
  }

 private:
  [[noreturn]] void fail(std::string reason) const { throw parseError{pos_, std::move(reason)}; }
  [[noreturn]] void failAt(std::size_t pos, std::string reason) const { throw parseError{pos, std::move(reason)}; }

  void skipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool consume(std::string_view token) {
    skipSpace();
    // pos_ may equal the size, where substr gives an empty view, but must not exceed it or substr
    // throws. Blanks stay skipped even when the token does not match.
    if (text_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }

  static std::shared_ptr<const Node> combine(Node::Kind kind, std::shared_ptr<const Node> l,
                                             std::shared_ptr<const Node> r) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Only a bare text is refused: calls and combined nodes count as conditions. A text with no
  // operator around it passes, so Parse can return a lone kText.
  void requireCondition(const std::shared_ptr<const Node>& n, std::size_t pos, std::string_view op) const {
    if (n->kind == Node::Kind::kText) failAt(pos, fmt::format("operator {} applied to the text {:?}", op, n->args[0]));
  }

  std::shared_ptr<const Node> parseOr() {
    // The blanks are skipped before the offset is taken, so an error about this operand points at
    // its first character.
    std::size_t start = (skipSpace(), pos_);
    auto left = parseAnd();
    while (consume("||")) {
      requireCondition(left, start, "||");
      std::size_t rstart = (skipSpace(), pos_);
      auto right = parseAnd();
      requireCondition(right, rstart, "||");
      // The result becomes the next left operand, so chains lean left: a || b || c is kOr(kOr(a,
      // b), c).
      left = combine(Node::Kind::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  std::shared_ptr<const Node> parseAnd() {
    std::size_t start = (skipSpace(), pos_);
    auto left = parseUnary();
    while (consume("&&")) {
      requireCondition(left, start, "&&");
      std::size_t rstart = (skipSpace(), pos_);
      auto right = parseUnary();
      requireCondition(right, rstart, "&&");
      left = combine(Node::Kind::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  std::shared_ptr<const Node> parseUnary() {
    skipSpace();
    // "!=" is left to parsePrimary, which refuses the "!"; otherwise it would be read as a
    // negation followed by "=".
    if (pos_ < text_.size() && text_[pos_] == '!' && !text_.substr(pos_).starts_with("!=")) {
      ++pos_;
      std::size_t start = (skipSpace(), pos_);
      auto operand = parseUnary();
      requireCondition(operand, start, "!");
      return combine(Node::Kind::kNot, std::move(operand), nullptr);
    }
    auto n = parsePrimary();
    rejectComparison();
    return n;
  }

  void rejectComparison() {
    skipSpace();
    // Longer operators come before their own prefixes, so that `A() <= B()` is reported as "<="
    // and not as "<".
    for (std::string_view op : {"==", "!=", "<=", ">=", "<", ">", "="}) {
      if (text_.substr(pos_).starts_with(op)) fail(fmt::format("operator {:?} is not supported", std::string(op)));
    }
  }

  std::shared_ptr<const Node> parsePrimary() {
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end of expression");
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      // Parentheses leave no node behind, so `("x") && A()` is refused just like `"x" && A()`.
      auto n = parseOr();
      if (!consume(")")) fail("missing closing parenthesis");
      return n;
    }
    if (c == '"' || c == '`') {
      auto n = std::make_shared<Node>();
      n->kind = Node::Kind::kText;
      n->args.push_back(parseText());
      return n;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return parseCall();
    if (std::isdigit(static_cast<unsigned char>(c))) fail("numbers are not supported");
    fail(fmt::format("unexpected {:?}", std::string(1, c)));
  }

  std::shared_ptr<const Node> parseCall() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
    // The kind stays at Node's default, kCall.
    auto n = std::make_shared<Node>();
    n->name = std::string(text_.substr(start, pos_ - start));
    if (!consume("(")) failAt(start, fmt::format("identifier {} used as a value", n->name));
    if (consume(")")) return n;
    for (;;) {
      skipSpace();
      if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '`')) {
        // Counted from 1. A trailing comma ends here too: `Tag("x",)` fails on argument 2.
        fail(fmt::format("argument {} of {} must be a quoted text", n->args.size() + 1, n->name));
      }
      n->args.push_back(parseText());
      if (consume(")")) return n;
      if (!consume(",")) fail(fmt::format("expected \",\" or \")\" in the arguments of {}", n->name));
    }
  }

  // Expects pos_ on the opening quote, which also selects the closing one and whether backslashes
  // are escapes.
  std::string parseText() {
    const char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      if (quote == '"' && c == '\\') {
        // A backslash as the last character leaves the loop with pos_ at the end, which the check
        // below reports as unterminated.
        if (pos_ >= text_.size()) break;
        const char e = text_[pos_++];
        switch (e) {
          case 'n':
            out.push_back('\n');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '"':
            out.push_back('"');
            break;
          default:
            // Both characters are already read, so this steps back to the backslash: in `"a\q"`
            // pos_ is 4 and the error points at offset 2.
            failAt(pos_ - 2, fmt::format("unknown escape \\{}", e));
        }
        continue;
      }
      out.push_back(c);
    }
    if (pos_ >= text_.size()) fail("unterminated text");
    ++pos_;
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

core::Result<std::shared_ptr<const Node>> Parse(std::string_view text) {
  parser p(text);
  try {
    return p.parseAll();
  } catch (const parseError& e) {
    auto [line, col] = p.where(e.pos);
    return core::Failf("unable to parse expression {:?}: {}:{}: {}", std::string(text), line, col, e.reason);
  }
}

}  // namespace platform::boolexpr
