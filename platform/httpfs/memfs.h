// MemoryFileSystem: a FileSystem over files held in memory, with the directories their paths
// imply. Built once, then only read.
//
//   MemoryFileSystem fs({{"index.html", page, modTime}, {"img/logo.svg", logo, modTime}});
//   fs.Open("img");   // a directory with the entry "logo.svg"
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/httpfs/fs.h"

namespace platform::httpfs {

struct MemoryFile {
  std::string path;          // relative, "/"-separated, no leading "/"
  std::string_view content;  // must outlive the file system
  std::chrono::system_clock::time_point modTime;
};

class MemoryFileSystem : public FileSystem {
 public:
  explicit MemoryFileSystem(const std::vector<MemoryFile>& files);
  core::Result<Entry> Open(std::string_view path) const override;

 private:
  std::map<std::string, Entry, std::less<>> entries_;  // every file and directory by path
};

}  // namespace platform::httpfs
