// The generic function library that configuration templates get beside their own functions:
// text helpers (lower, upper, trim, trimPrefix, trimSuffix, replace, contains, hasPrefix,
// hasSuffix, quote, join, splitList), lists (list, first, last) and default values (default,
// empty). A piped value is the last argument, so "{{ .Name | lower }}" and
// "{{ .Port | default "80" }}" read as usual.
//
//   FuncMap funcs = GenericFuncs();
//   funcs.emplace("normalize", ...);
//   auto tpl = Template::Parse("rule", "Host(`{{ lower .Name }}`)", funcs);
#pragma once

#include "platform/template/template.h"

namespace platform::tmpl {

FuncMap GenericFuncs();

// The pieces of `s` between the `sep` texts, as a template list (splitList's and the file
// provider's split's result); an empty `sep` gives one piece per byte.
Value SplitList(const std::string& s, const std::string& sep);

}  // namespace platform::tmpl
