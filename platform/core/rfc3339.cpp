/*
 * Formats a time point in UTC from its whole seconds and the nanoseconds left over.
 */
#include "platform/core/rfc3339.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace platform::core {

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool fraction) {
  // floor rounds towards the past, so the remainder is never negative, even before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  if (fraction && nanos != 0) {
    // Padding keeps leading zeros: 120 ms gives "120000000", trimmed to "12".
    std::string f = fmt::format("{:09d}", nanos);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

}  // namespace platform::core
