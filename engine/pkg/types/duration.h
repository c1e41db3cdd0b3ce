// Duration: a signed count of nanoseconds with the configuration's text and JSON forms. As text
// a bare integer counts seconds ("90" is 90s) and anything else is a duration text ("1m30s",
// "300ms"); JSON writes the integer of nanoseconds and reads either such an integer or a string
// holding a duration text.
//
//   types::Duration d;
//   if (auto st = d.Set("1m30s"); !st) return st;
//   d.String();        // "1m30s"
//   d.MarshalJSON();   // "90000000000"
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/pkg/config/parser/field.h"
#include "platform/core/result.h"

namespace engine::types {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t nanoseconds) : ns_(nanoseconds) {}
  template <typename R, typename P>
  constexpr Duration(std::chrono::duration<R, P> d)  // NOLINT: implicit from std::chrono
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds Std() const { return std::chrono::nanoseconds(ns_); }
  constexpr operator std::chrono::nanoseconds() const { return Std(); }  // NOLINT: a duration is one

  // Text form: a whole base-10 number counts seconds, any other text is a duration text. On
  // failure the value becomes zero and the parse error is returned.
  platform::core::Status Set(std::string_view text);
  platform::core::Status UnmarshalText(std::string_view text) { return Set(text); }
  // "1h2m3.5s", "500ms", "1.5µs", "10ns", "-2s", "0s".
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // The integer of nanoseconds.
  std::string MarshalJSON() const;
  // Raw JSON: a whole number counts nanoseconds, else it must be a string holding a duration text.
  platform::core::Status UnmarshalJSON(std::string_view raw);

  constexpr std::int64_t count() const { return ns_; }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(std::chrono::nanoseconds a, Duration b) { return a.count() <=> b.ns_; }
  friend constexpr bool operator==(std::chrono::nanoseconds a, Duration b) { return a.count() == b.ns_; }

 private:
  std::int64_t ns_ = 0;
};

// Parses a duration text: an optional sign, then one or more decimal numbers each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h); "0" alone is accepted too.
platform::core::Result<Duration> ParseDuration(std::string_view text);

const config::parser::TypeInfo& DescribeType(const Duration*);

}  // namespace engine::types
