/*
 * Turns label selector text into requirements and checks label maps against them. ParseSelector
 * trims the text, cuts it at the commas outside parentheses, hands each piece to ParseTerm and
 * sorts the results by key. Matches then needs every requirement to hold, and String writes them
 * out in that sorted order. The first bad term fails the whole parse, so a partly read selector is
 * not returned.
 */
#include "engine/pkg/provider/kubernetes/k8s/selector.h"

#include <algorithm>

#include "platform/core/strings.h"

namespace engine::provider::kubernetes::k8s {

using platform::core::Failf;

namespace {

bool ValidLabelPart(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    // The cast matters: std::isalnum is undefined for a negative char, which a byte of non-ASCII
    // text can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

// A value may be empty where a key may not: "app=" asks for the label app with an empty value.
bool ValidValue(std::string_view s) { return s.empty() || ValidLabelPart(s); }

// Strips spaces only; a tab stays and later fails the character check. The result is a view into
// the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Splits at commas that are not inside parentheses.
platform::core::Result<std::vector<std::string_view>> SplitTerms(std::string_view text) {
  // The pieces are views into `text`, so the text must outlive them; ParseTerm copies what it
  // keeps into strings.
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    // Failing as soon as the depth drops below zero catches "a)b(", whose final depth of 0 would
    // look balanced.
    if (text[i] == ')' && --depth < 0) return Failf("unbalanced parentheses in {:?}", text);
    // "app=web,env in (a,b)" is cut at the first comma only, since the second is met at depth 1.
    if (text[i] == ',' && depth == 0) {
      out.push_back(Trim(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (depth != 0) return Failf("unbalanced parentheses in {:?}", text);
  // The last piece has no comma after it. A trailing comma, as in "app=web,", leaves an empty
  // piece here, which ParseTerm refuses.
  out.push_back(Trim(text.substr(start)));
  return out;
}

// Tries the forms in turn: "!key", the set forms, "!=", "=" or "==", and last a bare key.
platform::core::Result<Selector::Requirement> ParseTerm(std::string_view term) {
  using Op = Selector::Op;
  Selector::Requirement r;
  if (term.empty()) return Failf("empty requirement");
  if (term.front() == '!') {
    r.Key = std::string(Trim(term.substr(1)));
    r.Operator = Op::kNotExists;
    if (!ValidLabelPart(r.Key)) return Failf("invalid label key {:?}", r.Key);
    return r;
  }
  // Returns the position of the space before the word and sets the operator only on a hit, so a
  // miss leaves `r` untouched for the next form. The second needle accepts a list that follows
  // without a space, as in "env in(a,b)".
  auto set_op = [&](std::string_view word, Op op) -> std::optional<size_t> {
    // " in (" / " notin (" with the key before it.
    std::string needle = " " + std::string(word) + " ";
    auto pos = term.find(needle);
    if (pos == std::string_view::npos) {
      needle = " " + std::string(word) + "(";
      pos = term.find(needle);
    }
    if (pos == std::string_view::npos) return std::nullopt;
    r.Operator = op;
    return pos;
  };
  std::optional<size_t> pos = set_op("notin", Op::kNotIn);
  if (!pos) pos = set_op("in", Op::kIn);
  if (pos) {
    r.Key = std::string(Trim(term.substr(0, *pos)));
    // Skips the space and the word: 3 for " in", 6 for " notin". In "env in (b,a)" the position is
    // 3, so the rest starts at 6 and trims to "(b,a)".
    auto rest = Trim(term.substr(*pos + (r.Operator == Op::kIn ? 3 : 6)));
    // The size test comes first because front() and back() need a non-empty view, and the cut
    // below subtracts 2 from the size.
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
      return Failf("invalid value list in {:?}", term);
    }
    rest = rest.substr(1, rest.size() - 2);
    size_t start = 0;
    // Runs one step past the end so that the last value is closed like the others: "b,a" is cut at
    // 1 and at 3. An empty list "()" gives one empty value.
    for (size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == ',') {
        auto v = Trim(rest.substr(start, i - start));
        if (!ValidValue(v)) return Failf("invalid label value {:?}", v);
        r.Values.emplace_back(v);
        start = i + 1;
      }
    }
    // Values are kept sorted, so "in (b,a)" and "in (a,b)" end up as the same requirement.
    std::sort(r.Values.begin(), r.Values.end());
  } else if (auto ne = term.find("!="); ne != std::string_view::npos) {
    // Must be looked for before the plain "=", which "tier!=db" also contains; that branch would
    // take "tier!" as the key.
    r.Operator = Op::kNotEquals;
    r.Key = std::string(Trim(term.substr(0, ne)));
    r.Values.emplace_back(Trim(term.substr(ne + 2)));
  } else if (auto eq = term.find('='); eq != std::string_view::npos) {
    r.Operator = Op::kEquals;
    r.Key = std::string(Trim(term.substr(0, eq)));
    auto value = term.substr(eq + 1);
    // Accepts "==" as well: in "app==web" the first "=" is at 3, the value starts as "=web" and
    // becomes "web".
    if (!value.empty() && value.front() == '=') value.remove_prefix(1);
    r.Values.emplace_back(Trim(value));
  } else {
    r.Operator = Op::kExists;
    // Text that fits no other form lands here too; "a > b" is then refused by the key check below
    // because of its space and ">".
    r.Key = std::string(term);
  }
  if (!ValidLabelPart(r.Key)) return Failf("invalid label key {:?}", r.Key);
  // Catches leftovers of the single-value forms: "a=b=c" is split at the first "=" and fails on
  // the value "b=c".
  for (const auto& v : r.Values) {
    if (!ValidValue(v)) return Failf("invalid label value {:?}", v);
  }
  return r;
}

}  // namespace

platform::core::Result<Selector> ParseSelector(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Selector();
  auto terms = SplitTerms(text);
  if (!terms) return platform::core::Failure(terms.error());
  std::vector<Selector::Requirement> reqs;
  for (auto term : *terms) {
    auto r = ParseTerm(term);
    if (!r) return platform::core::Failure(r.error());
    reqs.push_back(std::move(*r));
  }
  // Sorting makes "b=1,a=2" and "a=2,b=1" print alike; being stable, it keeps requirements on the
  // same key in their written order.
  std::stable_sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  return Selector(std::move(reqs));
}

bool Selector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : requirements_) {
    auto it = labels.find(r.Key);
    const bool has = it != labels.end();
    // Tests `has` first, since `it` must not be dereferenced when the key is absent. An absent key
    // therefore gives false, which fails the positive operators and satisfies the negative ones.
    auto in_values = [&] { return has && std::find(r.Values.begin(), r.Values.end(), it->second) != r.Values.end(); };
    switch (r.Operator) {
      case Op::kEquals:
      case Op::kIn:
        if (!in_values()) return false;
        break;
      case Op::kNotEquals:
      case Op::kNotIn:
        if (in_values()) return false;
        break;
      case Op::kExists:
        if (!has) return false;
        break;
      case Op::kNotExists:
        if (has) return false;
        break;
    }
  }
  return true;
}

std::string Selector::String() const {
  std::string out;
  for (const auto& r : requirements_) {
    if (!out.empty()) out += ",";
    auto joined = [&] {
      std::string s;
      for (const auto& v : r.Values) s += (s.empty() ? "" : ",") + v;
      return s;
    };
    switch (r.Operator) {
      case Op::kEquals:
        // Relies on exactly one value being there, as ParseTerm provides; requirements built by
        // hand for the two equality operators must hold one too.
        out += r.Key + "=" + r.Values.front();
        break;
      case Op::kNotEquals:
        out += r.Key + "!=" + r.Values.front();
        break;
      case Op::kIn:
        out += r.Key + " in (" + joined() + ")";
        break;
      case Op::kNotIn:
        out += r.Key + " notin (" + joined() + ")";
        break;
      case Op::kExists:
        out += r.Key;
        break;
      case Op::kNotExists:
        out += "!" + r.Key;
        break;
    }
  }
  return out;
}

}  // namespace engine::provider::kubernetes::k8s
