// ScalarText: the text of a value held in a variant of scalars, as the logger's fields and the
// tracer's tags print it: a string as it is, a boolean as "true" or "false", anything else
// (numbers) as fmt formats it.
//
//   std::variant<std::string, int64_t, bool> v = true;
//   core::ScalarText(v);   // "true"
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

namespace platform::core {

template <typename... T>
std::string ScalarText(const std::variant<T...>& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<V, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

}  // namespace platform::core
