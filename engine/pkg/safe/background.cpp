#include "engine/pkg/safe/background.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/pkg/log/log.h"

namespace engine::safe {

namespace {

// A thread's nice value; nullopt when it cannot be read (-1 is also a valid value).
std::optional<int> niceOf(id_t tid) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, tid);
  if (value == -1 && errno != 0) return std::nullopt;
  return value;
}

}  // namespace

void LowerThreadPriority() {
  const auto tid = static_cast<id_t>(gettid());
  // The process's own: its main thread's (the thread whose id is the process id).
  const auto base = niceOf(static_cast<id_t>(getpid()));
  const auto current = niceOf(tid);
  if (!base || !current) {
    log::Debugf("Unable to read the priority of thread {}: errno {}", tid, errno);
    return;
  }
  const int target = std::min(*base + kBackgroundNiceness, 19);
  if (*current >= target) return;  // inherited from a background thread already
  if (setpriority(PRIO_PROCESS, tid, target) != 0) {
    log::Debugf("Unable to lower the priority of thread {} to nice {}: errno {}", tid, target, errno);
  }
}

}  // namespace engine::safe
