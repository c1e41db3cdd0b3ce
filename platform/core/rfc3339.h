// RFC 3339 date-times in UTC as the cluster's records and listings write them:
// "2006-01-02T15:04:05.999999999Z", the fraction's trailing zeros dropped, none for a whole
// second.
//
//   core::FormatRFC3339(std::chrono::system_clock::now());          // "2024-05-01T10:00:00.123Z"
//   core::FormatRFC3339(expiry, /*fraction=*/false);                 // "2024-05-01T10:00:00Z"
#pragma once

#include <chrono>
#include <string>

namespace platform::core {

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool fraction = true);

}  // namespace platform::core
