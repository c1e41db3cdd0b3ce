#include "platform/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

namespace platform::fswatch {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

// `wake` is an eventfd that the context's cancel callback (a deadline's too) writes to, so that
// a blocked Next sleeps until an event or its context's end instead of waking every so often
// to look: the watcher's thread shares the cores of the data loops and would preempt one each
// time.
struct Watcher::state {
  int fd = -1;
  int wake = -1;
  std::map<int, std::string> directories;  // watch descriptor to directory
  ~state() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

Watcher::Watcher(std::unique_ptr<state> s) : s_(std::move(s)) {}
Watcher::Watcher(Watcher&&) noexcept = default;
Watcher& Watcher::operator=(Watcher&&) noexcept = default;
Watcher::~Watcher() = default;

core::Result<Watcher> Watcher::Create() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return core::Failf("inotify_init1: {}", std::strerror(errno));
  auto s = std::make_unique<state>();
  s->fd = fd;
  s->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake < 0) return core::Failf("eventfd: {}", std::strerror(errno));
  return Watcher(std::move(s));
}

core::Status Watcher::Add(const std::string& directory) {
  if (!s_ || s_->fd < 0) return core::Failf("watcher is closed");
  const int wd = ::inotify_add_watch(s_->fd, directory.c_str(), kMask);
  if (wd < 0) return core::Failf("{}: {}", directory, std::strerror(errno));
  s_->directories[wd] = directory;
  return core::Ok();
}

std::optional<core::Result<std::vector<Event>>> Watcher::Next(const core::Context& ctx) {
  if (!s_ || s_->fd < 0) return std::nullopt;
  const int wake = s_->wake;
  // Unregistered (and waited for, if it runs right now) when Next returns, before the eventfd
  // could close.
  auto on_cancel = ctx.OnCancel([wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof(one));
  });
  while (!ctx.Done()) {
    pollfd p[2] = {{.fd = s_->fd, .events = POLLIN, .revents = 0}, {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return core::Result<std::vector<Event>>(core::Failf("poll: {}", std::strerror(errno)));
    }
    if (p[1].revents & POLLIN) {
      // Drained, so that a later Next with another context does not wake for this one's end.
      std::uint64_t count = 0;
      [[maybe_unused]] auto drained = ::read(wake, &count, sizeof(count));
    }
    if (!(p[0].revents & POLLIN)) continue;
    alignas(inotify_event) char buf[16384];
    const ssize_t len = ::read(s_->fd, buf, sizeof(buf));
    if (len < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return core::Result<std::vector<Event>>(core::Failf("read: {}", std::strerror(errno)));
    }
    std::vector<Event> events;
    for (ssize_t off = 0; off < len;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        events.push_back(Event{.path = {}, .overflow = true});
        continue;
      }
      if (e->mask & IN_IGNORED) {
        s_->directories.erase(e->wd);
        continue;
      }
      auto dir = s_->directories.find(e->wd);
      if (dir == s_->directories.end()) continue;
      std::string path = dir->second;
      if (e->len > 0 && e->name[0] != '\0') path += "/" + std::string(e->name);
      events.push_back(Event{.path = std::move(path)});
    }
    if (!events.empty()) return core::Result<std::vector<Event>>(std::move(events));
  }
  return std::nullopt;
}

void Watcher::Close() { s_.reset(); }

}  // namespace platform::fswatch
