// The built-in functions of the template engine (and, or, not, len, index, print, printf,
// println, eq, ne, lt, le, gt, ge). "and" and "or" are evaluated lazily by the executor; the
// others are plain functions of their evaluated arguments.
#pragma once

#include <span>
#include <string_view>

#include "platform/core/result.h"
#include "platform/template/value.h"

namespace platform::tmpl {

bool IsBuiltin(std::string_view name);

core::Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args);

// Go-style formatting of the verbs %v, %s, %d, %q, %t and %%.
core::Result<std::string> Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace platform::tmpl
