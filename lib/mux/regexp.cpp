/*
 * Turns route templates such as "/users/{id:[0-9]+}" into objects that match requests and yield
 * variable values. newRouteRegexp cuts the template at its outer braces, grows one anchored
 * pattern and the per-variable lists in step, then either stops at a plain text to compare or
 * compiles the pattern. Match picks the part of the request to test by template type: host, query
 * pair or path. extractVars runs the expression again on a subject to read the captures. The
 * matching methods are const and change no field.
 */
#include "lib/mux/regexp.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "platform/core/strings.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace lib::mux {

namespace http = platform::http;
using platform::core::Failf;
using platform::core::Result;

std::string FormatList(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

namespace {

// Splits the template at its top-level braces: the positions of each "{" and of the character
// after its closing "}".
Result<std::vector<std::size_t>> braceIndices(std::string_view s) {
  // Depth of open braces. Only the steps from 0 to 1 and back to 0 are recorded, so the inner
  // braces in "{n:[0-9]{2}}" stay part of the pattern. For "/a/{id}/b" the result is {3, 7}.
  int level = 0;
  std::size_t idx = 0;
  std::vector<std::size_t> idxs;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      if (++level == 1) idx = i;
    } else if (s[i] == '}') {
      if (--level == 0) {
        idxs.push_back(idx);
        idxs.push_back(i + 1);
      } else if (level < 0) {
        return Failf("mux: unbalanced braces in {}", Quote(s));
      }
    }
  }
  // An unclosed "{" is caught here. Past this check the list has an even size, which the caller
  // needs to walk it in pairs.
  if (level != 0) return Failf("mux: unbalanced braces in {}", Quote(s));
  return idxs;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lower(std::string_view s) { return platform::core::ToLower(s); }

RE2::Options regexOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

Result<std::unique_ptr<RE2>> compile(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, regexOptions());
  if (!re->ok()) return Failf("error parsing regexp: {}", re->error());
  return re;
}

}  // namespace

Result<std::shared_ptr<routeRegexp>> newRouteRegexp(std::string_view tplIn, regexpType type, bool strictSlash,
                                                    bool useEncodedPath) {
  auto idxs = braceIndices(tplIn);
  if (!idxs) return platform::core::Failure(idxs.error());
  auto rr = std::make_shared<routeRegexp>();
  rr->tpl = std::string(tplIn);
  rr->type = type;
  rr->matchHost = type == kRegexpTypeHost;
  rr->matchQuery = type == kRegexpTypeQuery;
  rr->useEncodedPath = useEncodedPath;

  std::string_view tpl = tplIn;
  std::string_view defaultPattern = "[^/]+";
  if (rr->matchQuery) {
    defaultPattern = ".*";
  } else if (rr->matchHost) {
    defaultPattern = "[^.]+";
  }
  // Strict slash concerns exact path templates only.
  if (type != kRegexpTypePath) strictSlash = false;
  rr->strictSlash = strictSlash;
  bool endSlash = false;
  if (strictSlash && tpl.ends_with('/')) {
    // The slash lies outside the braces, so the indices stay valid. It comes back as an optional
    // "[/]?", so "/{v}/" accepts both "/x" and "/x/".
    tpl.remove_suffix(1);
    endSlash = true;
  }

  std::string pattern;
  if (rr->matchHost) pattern += "(?i)";
  pattern += '^';
  std::size_t end = 0;
  for (std::size_t i = 0; i < idxs->size(); i += 2) {
    std::size_t open = (*idxs)[i];
    std::string_view raw = tpl.substr(end, open - end);
    end = (*idxs)[i + 1];
    std::string_view inner = tpl.substr(open + 1, end - open - 2);
    std::string_view name = inner;
    std::string_view patt = defaultPattern;
    // Only the first colon separates: "{t:[0-9]+:[0-9]+}" has the name "t" and a pattern that
    // itself contains a colon.
    if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      name = inner.substr(0, colon);
      patt = inner.substr(colon + 1);
    }
    if (name.empty() || patt.empty()) {
      return Failf("mux: missing name or pattern in {}", Quote(tpl.substr(open, end - open)));
    }
    // Groups are called v0, v1 and so on instead of carrying the variable's name, since RE2
    // rejects repeated group names and characters such as "-" in them. The literal part is
    // escaped, the variable's pattern is not.
    pattern += fmt::format("{}(?P<v{}>{})", RE2::QuoteMeta(re2::StringPiece(raw.data(), raw.size())), i / 2, patt);
    rr->reverse.emplace_back(raw);
    rr->varsN.emplace_back(name);
    rr->varsPattern.emplace_back(patt);
    if (patt == defaultPattern) {
      // The default patterns are known to compile; URL building compiles them when asked.
      rr->varsR.push_back(nullptr);
    } else {
      // The variable's pattern must compile by itself: "a)(b" would pass inside the group's
      // parentheses but fails here.
      auto varRe = compile(fmt::format("^{}$", patt));
      if (!varRe) return platform::core::Failure(varRe.error());
      rr->varsR.push_back(std::move(*varRe));
    }
  }
  std::string_view raw = tpl.substr(end);
  std::string_view queryValue;
  if (rr->matchQuery) {
    // The split is at the first "=", so "a=b=c" has the key "a" and the value "b=c"; without "="
    // the whole template is the key and the value is empty. queryValue views rr->tpl, which lives
    // as long as rr.
    auto eq = rr->tpl.find('=');
    rr->queryKey = rr->tpl.substr(0, eq);
    if (eq != std::string::npos) queryValue = std::string_view(rr->tpl).substr(eq + 1);
  }
  rr->reverse.emplace_back(raw);
  if (endSlash) rr->reverse.back() += '/';

  if (rr->varsN.empty()) {
    if (rr->matchQuery) {
      rr->literal = true;
      rr->literalText = std::string(queryValue);
      rr->queryAnyValue = queryValue.empty();
    } else if (rr->matchHost) {
      // RE2's "(?i)" folds Unicode letters; the fast path only knows ASCII.
      rr->literal = isASCII(tpl);
      rr->literalText = lower(tpl);
    } else {
      rr->literal = true;
      rr->literalText = std::string(tpl);
    }
  }
  // A literal template never runs its expression (and an escaped literal always compiles), so
  // its expression is neither written nor compiled: that keeps applying thousands of rules fast.
  if (rr->literal) return rr;

  pattern += RE2::QuoteMeta(re2::StringPiece(raw.data(), raw.size()));
  if (strictSlash) pattern += "[/]?";
  if (rr->matchQuery && queryValue.empty()) pattern += defaultPattern;
  // A prefix template gets no end anchor: "/{v}/x" as a prefix also matches "/1/xyz".
  if (type != kRegexpTypePrefix) pattern += '$';
  auto re = compile(pattern);
  if (!re) return platform::core::Failure(re.error());
  rr->regexp = std::move(*re);
  // A variable's pattern may hold groups of its own, so positions are looked up by name: in
  // "{a:(x|y)}/{b}" v0 is group 1 and v1 is group 3.
  const auto& groups = rr->regexp->NamedCapturingGroups();
  for (std::size_t i = 0; i < rr->varsN.size(); ++i) {
    auto it = groups.find(fmt::format("v{}", i));
    rr->varsGroup.push_back(it == groups.end() ? -1 : it->second);
  }
  return rr;
}

std::string_view getHost(const http::Request& req) {
  if (!req.url.scheme.empty()) return req.url.host;
  std::string_view host = req.host;
  if (auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return host;
}

namespace {

// The first value of `key` in the raw query, decoded; none when the key is absent.
bool findFirstQueryKey(std::string_view query, std::string_view key, std::string_view& value, std::string& buf) {
  while (!query.empty()) {
    std::string_view pair = query;
    if (auto amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (pair.empty()) continue;
    std::string_view k = pair;
    std::string_view v;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    if (k.size() < key.size()) continue;  // an escape only makes a key shorter
    if (k.find_first_of("%+") != std::string_view::npos) {
      auto decoded = http::QueryUnescape(k);
      if (!decoded || *decoded != key) continue;
    } else if (k != key) {
      continue;
    }
    if (v.find_first_of("%+") != std::string_view::npos) {
      auto decoded = http::QueryUnescape(v);
      // Unlike a key that cannot be decoded, which is passed over, such a value ends the search,
      // and later pairs with the same key are not tried.
      if (!decoded) return false;
      buf = std::move(*decoded);
      // The view points into buf only for a decoded value, else into the query, so both must
      // outlive it.
      value = buf;
    } else {
      value = v;
    }
    return true;
  }
  return false;
}

}  // namespace

std::string_view routeRegexp::querySubject(const http::Request& req, std::string& buf) const {
  std::string_view value;
  // A separate string for the decoded value, because value may view it while buf is cleared and
  // refilled below.
  std::string decoded;
  if (!findFirstQueryKey(req.url.raw_query, queryKey, value, decoded)) return {};
  buf.clear();
  buf.reserve(queryKey.size() + 1 + value.size());
  buf.append(queryKey).append("=").append(value);
  return buf;
}

bool routeRegexp::matchSubject(std::string_view subject) const {
  // PartialMatch looks anywhere in the text; the "^" and "$" in the pattern do the anchoring. The
  // template must not be literal, as regexp is null then.
  return RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *regexp);
}

// Compares directly for a literal template and runs the expression otherwise. The RouteMatch is
// left untouched; captured values come from extractVars.
bool routeRegexp::Match(const http::Request& req, RouteMatch&) const {
  switch (type) {
    case kRegexpTypeHost: {
      std::string_view host = getHost(req);
      if (literal) return http::EqualFold(host, literalText);
      return matchSubject(host);
    }
    case kRegexpTypeQuery: {
      if (literal) {
        std::string_view value;
        std::string decoded;
        if (!findFirstQueryKey(req.url.raw_query, queryKey, value, decoded)) return false;
        // ".*" stops at a line feed, as the expression would.
        if (queryAnyValue) return value.find('\n') == std::string_view::npos;
        return value == literalText;
      }
      // Reused per thread, so that matching a query template allocates only once per thread.
      thread_local std::string buf;
      return matchSubject(querySubject(req, buf));
    }
    case kRegexpTypePath:
    case kRegexpTypePrefix: {
      // Declared outside the if, as path may view it until the end of this case.
      std::string escaped;
      std::string_view path = req.url.path;
      if (useEncodedPath) {
        escaped = req.url.EscapedPath();
        path = escaped;
      }
      if (literal) {
        if (type == kRegexpTypePrefix) return path.starts_with(literalText);
        if (path == literalText) return true;
        // A literal "/a/" with strict slash is stored as "/a", so a path of 2 + 1 characters that
        // starts with it and ends in "/" matches too, as "[/]?" would allow.
        return strictSlash && path.size() == literalText.size() + 1 && path.ends_with('/') &&
               path.starts_with(literalText);
      }
      return matchSubject(path);
    }
  }
  return false;
}

void routeRegexp::extractVars(std::string_view subject, VarsMap& vars) const {
  if (varsN.empty() || !regexp) return;
  // Group 0 is the whole match, hence the + 1. The 16 fixed slots serve up to 15 capturing groups
  // without a vector.
  int n = regexp->NumberOfCapturingGroups() + 1;
  std::array<re2::StringPiece, 16> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* groups = small.data();
  if (n > static_cast<int>(small.size())) {
    large.resize(n);
    groups = large.data();
  }
  re2::StringPiece text(subject.data(), subject.size());
  if (!regexp->Match(text, 0, text.size(), RE2::UNANCHORED, groups, n)) return;
  for (std::size_t i = 0; i < varsN.size(); ++i) {
    int g = varsGroup[i];
    if (g < 0) continue;
    const re2::StringPiece& piece = groups[g];
    auto it = vars.find(varsN[i]);
    // An existing entry is overwritten, so when a name occurs twice the later capture wins.
    if (it == vars.end()) {
      vars.emplace(varsN[i], std::string(piece.data() ? piece.data() : "", piece.size()));
    } else {
      it->second.assign(piece.data() ? piece.data() : "", piece.size());
    }
  }
}

}  // namespace lib::mux
