// Regular expressions of the path and redirect middlewares: RE2 syntax, leftmost-first, and
// replacement texts with $1, ${1}, ${name} and $$ (a dollar sign).
//
//   auto re = Compile("^/foo/(.*)");
//   ReplaceAllString(**re, "/foo/x", "/bar/$1");   // "/bar/x"
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::middlewares::replacepathregex {

// Compiles `pattern`; a failure carries the compiler's own text.
platform::core::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

// True when the expression matches anywhere in `text`.
bool MatchString(const re2::RE2& re, std::string_view text);

// `text` with every non-overlapping match replaced by `replacement`, group references expanded.
std::string ReplaceAllString(const re2::RE2& re, std::string_view text, std::string_view replacement);

// The groups of one match (index 0: the whole match).
using Groups = std::vector<re2::StringPiece>;

// Like ReplaceAllString, with `append` writing each match's replacement.
std::string ReplaceAllFunc(const re2::RE2& re, std::string_view text,
                           const std::function<void(std::string& out, const Groups& groups)>& append);

// Appends `replacement` with its group references expanded for one match.
void Expand(const re2::RE2& re, std::string& out, std::string_view replacement, const Groups& groups);

}  // namespace engine::middlewares::replacepathregex
