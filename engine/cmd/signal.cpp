#include "engine/cmd/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace engine::cmd {
namespace {

// Written by the signal handler (async-signal-safe), read by the waiting task of each call.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

void InstallHandlersOnce() {
  static const bool installed = [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // The reader blocks; only the handler's end stays non-blocking.
    int flags = ::fcntl(g_signal_pipe[0], F_GETFL);
    ::fcntl(g_signal_pipe[0], F_SETFL, flags & ~O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace

platform::core::Context ContextWithSignal(const platform::core::Context& parent) {
  auto [ctx, cancel] = platform::core::WithCancel(parent);
  InstallHandlersOnce();
  std::thread([cancel = std::move(cancel)] {
    char b;
    for (;;) {
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    cancel();
    // Later signals land in the pipe and are swallowed.
  }).detach();
  return ctx;
}

}  // namespace engine::cmd
