// URL: a parsed URL that keeps the escaped path and the query exactly as received, so that a
// proxy forwards what the client sent.
//
//   auto u = ParseRequestURI("/a%2Fb?x=1");
//   u->path;          // "/a/b" (unescaped)
//   u->EscapedPath(); // "/a%2Fb" (as received)
//   u->raw_query;     // "x=1"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace platform::http {

struct URL {
  std::string scheme = {};     // "http", "https", "h2c"...; empty in an origin-form request target
  std::string user = {};       // user information before "@", escaped as given
  std::string host = {};       // "host" or "host:port"; IPv6 literals keep their brackets
  std::string path = {};       // unescaped
  std::string raw_path = {};   // the escaped path as received; empty when it is the default escaping
  bool force_query = false;    // a "?" with nothing after it
  std::string raw_query = {};  // without the "?"
  std::string fragment = {};

  // The escaped path: raw_path when it is a valid escaping of path, else path escaped.
  std::string EscapedPath() const;
  // The path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
  // The host without its port (and without IPv6 brackets), and the port alone.
  std::string_view Hostname() const;
  std::string_view Port() const;
  // The whole URL as text.
  std::string String() const;
  // Sets path and raw_path from an escaped path.
  core::Status SetEscapedPath(std::string_view escaped);

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL or an origin-form ("/path?query") request target; fragments are not
// allowed, as in a request line. "*" parses as a path of "*".
core::Result<URL> ParseRequestURI(std::string_view text);
// The same into `out`, whose strings keep their storage; `out` is unspecified after a failure.
core::Status ParseRequestURI(std::string_view text, URL& out);
// Parses any URL reference (absolute or relative, fragment allowed).
core::Result<URL> ParseURL(std::string_view text);

// Percent-decoding of a path (a "+" stays a "+") and of a query component ("+" is a blank).
core::Result<std::string> PathUnescape(std::string_view s);
core::Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// The key/value pairs of a raw query in order; malformed escapes are kept as given.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace platform::http
