// A read-only file system for the static file server: files held in memory (the dashboard's
// files are compiled into the program), looked up by slash-separated paths without a leading
// "/".
//
//   auto entry = fs->Open("img/logo.png");   // "" is the root directory
//   if (entry && !entry->isDir) send(entry->content);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::httpfs {

// The text of the error Open returns for a path that names nothing.
inline constexpr std::string_view kErrNotExist = "file does not exist";

struct Entry {
  std::string name;  // the last path element ("" for the root)
  bool isDir = false;
  // A file's bytes, owned by the file system, which outlives every entry it hands out.
  std::string_view content;
  std::chrono::system_clock::time_point modTime;
  std::vector<std::string> children;  // a directory's entry names, in no particular order
};

// Implementations are immutable once built, so Open may run on any thread at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The file or directory at `path` ("" for the root); fails with kErrNotExist when absent.
  virtual core::Result<Entry> Open(std::string_view path) const = 0;
};

}  // namespace platform::httpfs
