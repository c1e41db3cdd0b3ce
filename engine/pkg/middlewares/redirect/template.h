// The template actions of a redirect replacement (package-internal): "{{ .Request.Host }}" and
// the like, each result escaped for HTML text. Text outside actions is left as it is.
//
// Fields under .Request: Method, Host, Proto, RemoteAddr, RequestURI, URL (its text) and
// URL.Scheme, URL.Host, URL.Path, URL.RawPath, URL.RawQuery, URL.Fragment; and
// .Request.Header.Get "Name". "{{/* ... */}}" is a comment.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/request.h"

namespace engine::middlewares::redirect::tmpl {

struct Literal {
  std::string text;
};
struct Action {
  std::string expr;  // trimmed action text
  int line = 1;
};
using Part = std::variant<Literal, Action>;

// Splits a template into literal text and actions; fails on an unclosed action or one whose
// text is not a known form.
platform::core::Result<std::vector<Part>> Parse(std::string_view text);

// The HTML-escaped value of one action for `req`.
platform::core::Result<std::string> Evaluate(const Action& action, const platform::http::Request& req);

// HTML text escaping: & ' < > " and NUL.
std::string HTMLEscape(std::string_view s);

}  // namespace engine::middlewares::redirect::tmpl
