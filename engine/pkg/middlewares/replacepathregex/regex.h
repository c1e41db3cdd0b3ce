// Regular expressions of the path and redirect middlewares: RE2 syntax, leftmost-first, and
// replacement texts with $1, ${1}, ${name} and $$ (a dollar sign).
//
//   auto re = Compile("^/foo/(.*)");
//   ReplaceAllString(**re, "/foo/x", "/bar/$1");   // "/bar/x"
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace engine::middlewares::replacepathregex {

// Compiles `pattern`; a failure carries the compiler's own text.
platform::core::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

// True when the expression matches anywhere in `text`.
bool MatchString(const re2::RE2& re, std::string_view text);

// `text` with every non-overlapping match replaced by `replacement`, group references expanded.
std::string ReplaceAllString(const re2::RE2& re, std::string_view text, std::string_view replacement);

}  // namespace engine::middlewares::replacepathregex
