/*
 * Splits a redirect replacement into literal text and "{{ }}" actions, then computes the value of
 * an action from a request. Parse checks only the form of an action; whether the named field
 * exists is found out by Evaluate, so ".Request.Nope" passes the first and fails in the second.
 * Values leave Evaluate escaped for HTML, while literals are never altered.
 */
#include "engine/pkg/middlewares/redirect/template.h"

#include <fmt/format.h>

#include "platform/core/strings.h"

namespace engine::middlewares::redirect::tmpl {
namespace {

// `.Request.Header.Get "Name"` -> Name; none for any other text.
std::optional<std::string> HeaderGetArgument(std::string_view expr) {
  constexpr std::string_view kCall = ".Request.Header.Get";
  if (!expr.starts_with(kCall)) return std::nullopt;
  std::string_view arg = platform::core::TrimSpace(expr.substr(kCall.size()));
  // The length check comes first because a lone quote is both front and back, and size minus 2
  // would then wrap around.
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"' || arg.size() == expr.size()) return std::nullopt;
  std::string_view inner = arg.substr(1, arg.size() - 2);
  // The name is taken literally, without escape sequences, so quotes and backslashes inside it are
  // refused.
  if (inner.find('"') != std::string_view::npos || inner.find('\\') != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// Tests the characters only, not whether the field is known.
bool IsFieldChain(std::string_view expr) {
  if (expr.empty() || expr.front() != '.') return false;
  for (char c : expr) {
    bool ok = c == '.' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an inserted entity is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c".
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\0':
        // NUL becomes U+FFFD, the replacement character, written as its UTF-8 bytes.
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

platform::core::Result<std::vector<Part>> Parse(std::string_view text) {
  std::vector<Part> parts;
  int line = 1;
  while (!text.empty()) {
    auto open = text.find("{{");
    std::string_view literal = text.substr(0, open);
    if (!literal.empty()) parts.push_back(Literal{std::string(literal)});
    // Counted before the action is read, so an unclosed action is reported at the line where it
    // opens.
    for (char c : literal) line += c == '\n';
    if (open == std::string_view::npos) break;
    text.remove_prefix(open + 2);
    auto close = text.find("}}");
    if (close == std::string_view::npos) return platform::core::Failf("template: t:{}: unclosed action", line);
    std::string_view inner = platform::core::TrimSpace(text.substr(0, close));
    // Newlines inside the action count as well, so an action spanning lines carries the line on
    // which it closes.
    for (char c : text.substr(0, close)) line += c == '\n';
    text.remove_prefix(close + 2);
    // A comment adds no part, and its text skips the form checks below.
    if (inner.starts_with("/*") && inner.ends_with("*/")) continue;
    if (inner.empty()) return platform::core::Failf("template: t:{}: missing value for command", line);
    if (!IsFieldChain(inner) && !HeaderGetArgument(inner)) {
      return platform::core::Failf("template: t:{}: unexpected \"{}\" in command", line, inner);
    }
    parts.push_back(Action{std::string(inner), line});
  }
  return parts;
}

platform::core::Result<std::string> Evaluate(const Action& action, const platform::http::Request& req) {
  const std::string& e = action.expr;
  // Stays unset for an unknown field, which keeps that case apart from a known field whose value
  // is empty.
  std::optional<std::string> value;
  if (auto header = HeaderGetArgument(e)) {
    value = std::string(req.header.Get(*header));
  } else if (e == ".Request.Method") {
    value = req.method;
  } else if (e == ".Request.Host") {
    value = req.host;
  } else if (e == ".Request.Proto") {
    value = req.proto;
  } else if (e == ".Request.RemoteAddr") {
    value = req.remote_addr;
  } else if (e == ".Request.RequestURI") {
    value = req.request_uri;
  } else if (e == ".Request.URL") {
    value = req.url.String();
  } else if (e == ".Request.URL.Scheme") {
    value = req.url.scheme;
  } else if (e == ".Request.URL.Host") {
    value = req.url.host;
  } else if (e == ".Request.URL.Path") {
    value = req.url.path;
  } else if (e == ".Request.URL.RawPath") {
    value = req.url.raw_path;
  } else if (e == ".Request.URL.RawQuery") {
    value = req.url.raw_query;
  } else if (e == ".Request.URL.Fragment") {
    value = req.url.fragment;
  }
  if (!value) {
    return platform::core::Failf("template: t:{}: executing \"t\" at <{}>: can't evaluate field", action.line, e);
  }
  // Applies to URL fields too: a request URI "/a?b=1&c=2" comes out as "/a?b=1&amp;c=2".
  return HTMLEscape(*value);
}

}  // namespace engine::middlewares::redirect::tmpl
