/*
 * Supplies TtlMap's default clock, cutting the system time down to whole seconds.
 */
#include "platform/ttlmap/ttlmap.h"

#include <chrono>

namespace platform::ttlmap {

int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace platform::ttlmap
