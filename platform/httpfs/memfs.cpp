/*
 * Turns a flat list of files into a map of file and directory paths, deriving the directories from
 * the file paths; the constructor fills the map and Open answers with a copy of the entry found
 * there.
 */
#include "platform/httpfs/memfs.h"

#include <algorithm>

namespace platform::httpfs {

MemoryFileSystem::MemoryFileSystem(const std::vector<MemoryFile>& files) {
  Entry root;
  root.isDir = true;
  // Present even when there are no files, so Open("") finds the root.
  entries_[""] = root;
  for (const auto& f : files) {
    auto slash = f.path.rfind('/');
    Entry& file = entries_[f.path];
    file.name = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    file.content = f.content;
    file.modTime = f.modTime;
    // Each ancestor directory lists the next element of the path once.
    std::string child = f.path;
    // For "img/logo.png" the first pass lists "logo.png" under "img", the second lists "img" under
    // "" and ends the walk.
    while (true) {
      auto cut = child.rfind('/');
      std::string parent = cut == std::string::npos ? "" : child.substr(0, cut);
      std::string name = cut == std::string::npos ? child : child.substr(cut + 1);
      auto& dir = entries_[parent];
      dir.isDir = true;
      auto pslash = parent.rfind('/');
      dir.name = pslash == std::string::npos ? parent : parent.substr(pslash + 1);
      if (std::find(dir.children.begin(), dir.children.end(), name) == dir.children.end()) {
        dir.children.push_back(name);
      }
      // A directory is as new as the newest file below it.
      dir.modTime = std::max(dir.modTime, f.modTime);
      if (parent.empty()) break;
      child = parent;
    }
  }
}

core::Result<Entry> MemoryFileSystem::Open(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return core::Failf("{}", kErrNotExist);
  return it->second;
}

}  // namespace platform::httpfs
