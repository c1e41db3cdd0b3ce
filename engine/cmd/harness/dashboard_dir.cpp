/*
 * Reads a directory tree into memory and serves it through the dashboard assets interface. The
 * loader collects path, content and modification time of each regular file, then moves the list
 * into an object that owns the bytes and the lookup structure over them. Later changes on disk are
 * not seen.
 */
#include "engine/cmd/harness/dashboard_dir.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/httpfs/memfs.h"

namespace engine::cmd::harness {

namespace fs = std::filesystem;
using platform::core::Failf;

namespace {

// The file contents live here, beside the memory file system that points into them.
class directoryAssets final : public config::static_::DashboardAssets {
 public:
  struct File {
    std::string path;
    std::string content;
    std::chrono::system_clock::time_point modTime;
  };
  explicit directoryAssets(std::vector<File> files) : files_(std::move(files)), fs_(memoryFiles(files_)) {}
  platform::core::Result<platform::httpfs::Entry> Open(std::string_view path) const override { return fs_.Open(path); }

 private:
  static std::vector<platform::httpfs::MemoryFile> memoryFiles(const std::vector<File>& files) {
    std::vector<platform::httpfs::MemoryFile> out;
    for (const auto& f : files) out.push_back({f.path, f.content, f.modTime});
    return out;
  }
  // Must stay declared before fs_: members are built in declaration order, and fs_ is made from
  // the already filled files_.
  std::vector<File> files_;
  platform::httpfs::MemoryFileSystem fs_;
};

std::chrono::system_clock::time_point systemTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

platform::core::Result<std::shared_ptr<const config::static_::DashboardAssets>> LoadDashboardDirectory(
    const std::string& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return Failf("unable to read the dashboard directory {}: {}", dir, ec.message());
  std::vector<directoryAssets::File> files;
  for (; it != end; it.increment(ec)) {
    if (ec) return Failf("unable to read the dashboard directory {}: {}", dir, ec.message());
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // An empty file sets the fail bit on content, not on in, so it is kept with empty content; a
    // file that cannot be opened fails here.
    if (!in) return Failf("unable to read the dashboard file {}", it->path().string());
    files.push_back({fs::relative(it->path(), dir).generic_string(), content.str(), systemTime(it->last_write_time())});
  }
  if (files.empty()) return Failf("the dashboard directory {} holds no file", dir);
  return std::shared_ptr<const config::static_::DashboardAssets>(std::make_shared<directoryAssets>(std::move(files)));
}

}  // namespace engine::cmd::harness
