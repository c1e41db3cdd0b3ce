// Compiled route templates (package-internal): one RE2 expression per template, with a
// literal fast path for templates without variables, which most routes are.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mux/mux.h"
#include "platform/core/quote.h"

namespace lib::mux {

enum regexpType : int {
  kRegexpTypePath = 0,    // exact path template
  kRegexpTypeHost = 1,    // host template, matched whole and ignoring letter case
  kRegexpTypePrefix = 2,  // path-prefix template
  kRegexpTypeQuery = 3,   // "key=value" query template
};

// Go's %q: the text in double quotes with backslash escapes.
using platform::core::Quote;
// Go's %v of a list of texts: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

struct routeRegexp final : matcher {
  std::string tpl;  // the template text, unchanged
  regexpType type = kRegexpTypePath;
  bool matchHost = false;
  bool matchQuery = false;
  bool strictSlash = false;
  bool useEncodedPath = false;
  std::unique_ptr<RE2> regexp;  // null for a literal template
  // The literal parts around the variables (one more than the variables), for URL building;
  // the "/" that strict slash took off is appended to the last.
  std::vector<std::string> reverse;
  std::vector<std::string> varsN;
  std::vector<std::unique_ptr<RE2>> varsR;  // null for a variable with the default pattern
  std::vector<std::string> varsPattern;     // each variable's pattern
  std::vector<int> varsGroup;               // capture group of each variable ("v<i>")

  // Without variables the expression is a literal: compare instead of running RE2.
  bool literal = false;
  std::string literalText;  // host: lower-cased; query: the value part
  std::string queryKey;     // query templates: the text before the first "="
  bool queryAnyValue = false;

  bool Match(const platform::http::Request& req, RouteMatch& match) const override;
  // Adds the variables captured from `subject` (which must match) to `vars`.
  void extractVars(std::string_view subject, VarsMap& vars) const;
  // The subject of a query template ("key=first value", or empty without the key); `buf` holds
  // it when it must be built.
  std::string_view querySubject(const platform::http::Request& req, std::string& buf) const;
  bool matchSubject(std::string_view subject) const;
};

// Compiles one template; fails with the messages of the router (braces, names, patterns).
platform::core::Result<std::shared_ptr<routeRegexp>> newRouteRegexp(std::string_view tpl, regexpType type,
                                                                    bool strictSlash, bool useEncodedPath);

struct routeRegexpGroup {
  std::shared_ptr<const routeRegexp> host;
  std::shared_ptr<const routeRegexp> path;
  std::vector<std::shared_ptr<const routeRegexp>> queries;
};

// The request's host as host templates see it: the URL's host (port included) for
// absolute-form requests, else the Host header up to its first ":".
std::string_view getHost(const platform::http::Request& req);

}  // namespace lib::mux
