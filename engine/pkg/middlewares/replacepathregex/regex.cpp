/*
 * Wraps RE2 with a replacement syntax based on dollar references. Compile yields a shared
 * expression, MatchString tests it, and ReplaceAllString runs ReplaceAllFunc with a callback that
 * calls Expand for each replaced match. ReplaceAllFunc walks the text and passes the match's
 * groups, group 0 being the whole match; Expand turns the references in the replacement into text
 * from those groups. Nothing is kept between calls.
 */
#include "engine/pkg/middlewares/replacepathregex/regex.h"

#include <vector>

namespace engine::middlewares::replacepathregex {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group that a reference names: a number, or a group name; -1 when there is none.
int GroupIndex(const re2::RE2& re, std::string_view name) {
  // A name made only of digits is a group number; one other character, as in "1y", makes it a name
  // to look up.
  bool digits = !name.empty();
  int n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    n = n * 10 + (c - '0');
    // Stops long before n could overflow an int, however many digits the reference has.
    if (n > 100000) return -1;
  }
  if (digits) return n <= re.NumberOfCapturingGroups() ? n : -1;
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

}  // namespace

// Consumes the replacement from the front and appends to out, which is never cleared. A reference
// to an unknown group, or to one that took no part in the match, adds nothing.
void Expand(const re2::RE2& re, std::string& out, std::string_view replacement, const Groups& groups) {
  while (!replacement.empty()) {
    auto dollar = replacement.find('$');
    if (dollar == std::string_view::npos) {
      out.append(replacement);
      return;
    }
    out.append(replacement.substr(0, dollar));
    replacement.remove_prefix(dollar + 1);
    if (replacement.starts_with('$')) {
      out.push_back('$');
      replacement.remove_prefix(1);
      continue;
    }
    std::string_view name;
    if (replacement.starts_with('{')) {
      auto close = replacement.find('}');
      // Without a closing brace inner stays empty, so it fails the check below just as "${}" does.
      std::string_view inner = close == std::string_view::npos ? std::string_view() : replacement.substr(1, close - 1);
      bool valid = !inner.empty();
      for (char c : inner) valid = valid && IsNameChar(c);
      if (!valid) {  // not a reference: the dollar sign stays
        out.push_back('$');
        // Only the dollar sign has been consumed, so the brace and what follows are copied as
        // plain text: "${" comes out as "${".
        continue;
      }
      name = inner;
      replacement.remove_prefix(close + 1);
    } else {
      std::size_t n = 0;
      while (n < replacement.size() && IsNameChar(replacement[n])) ++n;
      if (n == 0) {
        out.push_back('$');
        continue;
      }
      // The longest run of name characters is taken, so "$1y" refers to group "1y"; "${1}y" is the
      // way to put a letter after group 1.
      name = replacement.substr(0, n);
      replacement.remove_prefix(n);
    }
    int index = GroupIndex(re, name);
    // RE2 gives a group that did not participate a null data pointer, unlike a group that matched
    // the empty string.
    if (index >= 0 && static_cast<std::size_t>(index) < groups.size() && groups[index].data() != nullptr) {
      out.append(groups[index].data(), groups[index].size());
    }
  }
}

namespace {

// The compiler's message for a failure, worded as the configuration's users know it.
std::string_view ErrorText(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

}  // namespace

platform::core::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  // The failure is returned to the caller, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    return platform::core::Failf("error parsing regexp: {}: `{}`", ErrorText(re->error_code()), re->error_arg());
  }
  return re;
}

bool MatchString(const re2::RE2& re, std::string_view text) {
  // No groups are requested, which spares RE2 the work of finding submatch positions.
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::string ReplaceAllString(const re2::RE2& re, std::string_view text, std::string_view replacement) {
  return ReplaceAllFunc(re, text,
                        [&](std::string& out, const Groups& groups) { Expand(re, out, replacement, groups); });
}

// Replaces matches from left to right. For "a*" on "baaac" with "-": the empty match at 0 gives
// "-", "aaa" gives "b-", the empty match at 4 touches the previous one and is skipped, and the one
// at 5 gives "c-", so the result is "-b-c-".
std::string ReplaceAllFunc(const re2::RE2& re, std::string_view text,
                           const std::function<void(std::string& out, const Groups& groups)>& append) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(ngroups);
  re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t last_end = 0;
  std::size_t search = 0;
  // The end of the text is a valid start too, because an empty match can occur there.
  while (search <= text.size()) {
    // The full input is passed with an offset instead of a cut-off tail, so that ^ still matches
    // only at the real start of the text.
    if (!re.Match(input, search, text.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
    std::size_t a = groups[0].data() - text.data();
    std::size_t b = a + groups[0].size();
    out.append(text.substr(last_end, a - last_end));
    // An empty match right after the previous match is not replaced again.
    if (b > last_end || a == 0) append(out, groups);
    last_end = b;
    // Move on by at least one character (one UTF-8 sequence).
    std::size_t width = 1;
    if (search < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[search]);
      // The lead byte tells the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
      // continuation byte counts as one, which keeps the loop advancing.
      width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    }
    if (search + width > b) {
      search += width;
    } else if (search + 1 > b) {
      search += 1;
    } else {
      search = b;
    }
  }
  if (last_end < text.size()) out.append(text.substr(last_end));
  return out;
}

}  // namespace engine::middlewares::replacepathregex
