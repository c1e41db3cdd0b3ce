// Watcher: change events of watched directories (not their subdirectories), over inotify: an
// entry created, written, changed in its attributes, removed or moved in or out, and the
// directory itself removed or moved. A blocking Next waits for the next batch of events, or
// for the context to end.
//
//   auto w = fswatch::Watcher::Create();
//   if (auto st = w->Add("/etc/ombrix"); !st) fail(st.error());
//   while (auto events = w->Next(ctx)) for (auto& e : *events) rebuild(e.path);
//
// One Watcher is used from one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::fswatch {

struct Event {
  std::string path;       // the watched directory joined with the entry's name, or the directory
  bool overflow = false;  // the kernel dropped events: anything may have changed
};

class Watcher {
 public:
  static core::Result<Watcher> Create();
  Watcher(Watcher&&) noexcept;
  Watcher& operator=(Watcher&&) noexcept;
  ~Watcher();

  // Watches `directory` itself, not its subdirectories.
  core::Status Add(const std::string& directory);

  // The next events; an empty optional once the context ended; an error when reading the
  // events failed (the watcher can still be used).
  std::optional<core::Result<std::vector<Event>>> Next(const core::Context& ctx);

  void Close();

 private:
  struct state;
  explicit Watcher(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace platform::fswatch
