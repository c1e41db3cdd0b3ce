/*
 * Splits URL text into its parts, decodes and encodes percent escapes, and joins the parts into
 * text again. ParseRequestURI and ParseURL share one parser that cuts pieces off the text in a
 * fixed order and hands what is left to SetEscapedPath. That method stores the decoded path, plus
 * its original spelling when encoding the decoded form would not give it back. EscapedPath picks
 * between the two, and RequestURI and String build on it. The query is kept undecoded until
 * ParseQuery splits it.
 */
#include "platform/http/url.h"

// GCC 12 at -O3 reports impossible overlaps in inlined std::string appends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/copy_into.h"

namespace platform::http {
namespace {

// Gives -1 for a character that is no hex digit, which Unescape turns into its error.
int Unhex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Characters a path keeps unescaped: unreserved plus the sub-delimiters that are
// meaningful in paths.
bool PathKeeps(unsigned char c) noexcept {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
      return true;
    default:
      return false;
  }
}

// Decodes in one pass, so "%2541" becomes "%41" and not "A". The output is never longer than the
// input, which makes the one reservation enough.
core::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie within the text: "%4" at the end leaves hi and lo at -1 and fails,
      // while substr(i, 3) clamps and quotes just what is there.
      int hi = i + 2 < s.size() ? Unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? Unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return core::Failf("invalid URL escape \"{}\"", s.substr(i, 3));
      // For "%2F", 2 << 4 | 15 is 47, the slash. The loop's own increment then passes the second
      // digit.
      out.push_back(char(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// In query mode a space becomes '+' and a real '+' becomes "%2B", so QueryUnescape can tell them
// apart. In path mode '+' stays and a space becomes "%20".
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps the table index in range for bytes from 0x80 up: 0xE9 gives kHex[14]
  // and kHex[9], "%E9". A negative char would index before the table.
  for (unsigned char c : s) {
    if (query ? IsUnreserved(c) : PathKeeps(c)) {
      out.push_back(char(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (i == 0 ? !alpha : !(alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

bool HasControl(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Parses into `u` in place (its strings keep their storage): a request's target is parsed
// straight into the request. `u` is unspecified after a failure.
core::Status ParseInto(std::string_view text, bool via_request, URL& u) {
  if (HasControl(text)) {
    return core::Failf("parse \"{}\": net/url: invalid control character in URL", text);
  }
  // The steps below set only the parts they find, so values from an earlier parse must go first.
  // For the same reason `text` must not view one of these strings.
  u.scheme.clear();
  u.user.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
  u.force_query = false;
  u.raw_query.clear();
  u.fragment.clear();
  std::string_view rest = text;
  // The fragment goes first, so a '?' or ':' behind the '#' is not taken for a query or a scheme.
  // In a request target '#' has no such role and stays in the text.
  if (!via_request) {
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
      auto frag = Unescape(rest.substr(hash + 1), false);
      if (!frag) return core::Failure(core::Error::Wrap(fmt::format("parse \"{}\"", text), frag.error()));
      u.fragment = *frag;
      rest = rest.substr(0, hash);
    }
  }
  if (via_request && rest == "*") {
    u.path = "*";
    return {};
  }
  // Scheme.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = rest.substr(0, colon);
    auto slash = rest.find('/');
    // A colon after the first slash belongs to the path: "/a:b" has its slash at 0 and its colon
    // at 2, so no scheme is read.
    if (slash == std::string_view::npos || colon < slash) {
      if (!ValidScheme(scheme)) {
        return core::Failf("parse \"{}\": first path segment in URL cannot contain colon", text);
      }
      u.scheme.reserve(scheme.size());
      for (char c : scheme) u.scheme.push_back((c >= 'A' && c <= 'Z') ? char(c + 32) : c);
      rest = rest.substr(colon + 1);
    }
  } else if (colon == 0) {
    return core::Failf("parse \"{}\": missing protocol scheme", text);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    core::CopyInto(u.raw_query, rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/') && via_request && u.scheme.empty()) {
    return core::Failf("parse \"{}\": invalid URI for request", text);
  }
  // A request target without a scheme keeps its leading slashes as path: "//a/b" is a path for
  // ParseRequestURI, but host "a" and path "/b" for ParseURL.
  if ((!u.scheme.empty() || !via_request) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' divides, so "u@v@h" gives user "u@v" and host "h". The user part is stored
    // undecoded, and String writes it back unchanged.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      core::CopyInto(u.user, authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (char c : authority) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' ||
          c == '`') {
        return core::Failf("parse \"{}\": invalid character \"{}\" in host name", text, c);
      }
    }
    core::CopyInto(u.host, authority);
  }
  if (auto st = u.SetEscapedPath(rest); !st) {
    return core::Failure(core::Error::Wrap(fmt::format("parse \"{}\"", text), st.error()));
  }
  return {};
}

core::Result<URL> Parse(std::string_view text, bool via_request) {
  URL u;
  if (auto st = ParseInto(text, via_request, u); !st) return core::Failure(st.error());
  return u;
}

}  // namespace

core::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

core::Status URL::SetEscapedPath(std::string_view escaped) {
  // A path of characters that escaping keeps (no '%' among them, so unescaping keeps them
  // too) is its own unescaped form: most request paths, parsed once per request and again by
  // the proxy's director.
  if (std::all_of(escaped.begin(), escaped.end(), [](char c) { return PathKeeps(static_cast<unsigned char>(c)); })) {
    core::CopyInto(path, escaped);
    raw_path.clear();
    return core::Ok();
  }
  // On a bad escape the method returns before it touches path or raw_path.
  auto p = PathUnescape(escaped);
  if (!p) return core::Failure(p.error());
  path = std::move(*p);
  // "/a%20b" decodes to "/a b" and encodes back to itself, so raw_path stays empty. "/a%2Fb"
  // decodes to "/a/b", which encodes differently, so the original is kept. `escaped` is still read
  // after path is replaced, so it must not view path.
  if (PathEscape(path) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return core::Ok();
}

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. Code that assigns path alone thus gets
  // the new path encoded, not the stale spelling.
  if (!raw_path.empty()) {
    auto p = PathUnescape(raw_path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return PathEscape(path);
}

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

// The view points into host and lasts only until host changes. "[::1]:80" gives "::1" without
// brackets, and "h:80" gives "h".
std::string_view URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    auto end = h.find(']');
    return end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1);
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

std::string_view URL::Port() const {
  std::string_view h = host;
  std::size_t from = 0;
  if (h.starts_with('[')) {
    from = h.find(']');
    if (from == std::string_view::npos) return {};
  }
  auto colon = h.rfind(':');
  // A colon before the closing bracket is part of the address: in "[::1]" the last colon is at 2
  // and the bracket at 4, so there is no port. "h:" also gives an empty port.
  if (colon == std::string_view::npos || colon < from) return {};
  return h.substr(colon + 1);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty() || !user.empty()) {
    out += "//";
    if (!user.empty()) {
      out += user;
      out += '@';
    }
    out += host;
  }
  std::string p = EscapedPath();
  // Without this slash, host "h" and path "a" would run together as "ha".
  if (!p.empty() && p.front() != '/' && !host.empty()) out += '/';
  out += p;
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += Escape(fragment, false);
  }
  return out;
}

core::Result<URL> ParseRequestURI(std::string_view text) { return Parse(text, true); }
core::Status ParseRequestURI(std::string_view text, URL& out) { return ParseInto(text, true, out); }
core::Result<URL> ParseURL(std::string_view text) { return Parse(text, false); }

// Pairs keep their order and repeated keys stay separate. "a" gives an empty value, and "a=b=c"
// splits at the first '=' into "a" and "b=c".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = QueryUnescape(k);
    auto dv = QueryUnescape(v);
    // A key or value with a bad escape is kept as written instead of failing the whole query:
    // "x=%zz" gives "%zz".
    out.emplace_back(dk ? *dk : std::string(k), dv ? *dv : std::string(v));
  }
  return out;
}

}  // namespace platform::http
