/*
 * Serves compiled-in files from two indexes over the same data: a map from full path to asset, and
 * a tree of path segments for listing directories. Both are built by the first call to table().
 * Asset and AssetInfo use the map, AssetDir walks the tree, and assetFS::Open combines the three
 * into one file system entry. The bytes are never copied on the way; callers get views of the
 * embedded data.
 */
#include "pkg/drovane/api/dashboard/dashboard.h"

#include <algorithm>
#include <map>

#include "pkg/drovane/api/dashboard/embedded.h"

namespace ombrix::drovane::api::dashboard {

using platform::core::Failf;
using platform::core::Result;

namespace {

struct asset {
  std::string_view bytes;
  bindataFileInfo info;
};

struct bintree {
  const asset* file = nullptr;  // absent for a directory
  std::map<std::string, bintree> Children;
};

// Built once on first use, then only read, so lookups need no lock.
struct tables {
  std::map<std::string, asset, std::less<>> assets;
  bintree root;

  tables() {
    for (const auto& f : embeddedFiles()) {
      asset a{std::string_view(reinterpret_cast<const char*>(f.bytes), static_cast<std::size_t>(f.size)),
              bindataFileInfo{f.path, f.size, f.mode, std::chrono::system_clock::from_time_t(f.modTime)}};
      assets.emplace(f.path, a);
    }
    // The tree stores pointers to the map's elements, so the map is filled first; std::map keeps
    // element addresses stable.
    for (const auto& [path, a] : assets) {
      bintree* node = &root;
      std::string_view rest = path;
      while (true) {
        auto slash = rest.find('/');
        // Creates missing directories on the way: "img/providers/docker.svg" adds "img", then
        // "providers", then "docker.svg". Without a further slash, substr takes the whole rest.
        node = &node->Children[std::string(rest.substr(0, slash))];
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      node->file = &a;
    }
  }
};

const tables& table() {
  // C++ makes concurrent first callers wait until the one construction is finished.
  static const tables t;
  return t;
}

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The file system adapter: "file does not exist" for what the table does not hold.
class assetFS final : public ::engine::config::static_::DashboardAssets {
 public:
  platform::core::Result<platform::httpfs::Entry> Open(std::string_view path) const override {
    platform::httpfs::Entry e;
    if (auto content = Asset(path)) {
      // This looks up the same key in the same map as Asset just did, so it cannot fail here.
      auto info = AssetInfo(path);
      e.name = std::string(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
      e.content = *content;
      e.modTime = info->ModTime();
      return e;
    }
    // Not a file, so the path is tried as a directory; AssetDir's own error text is replaced by
    // the file system's.
    auto children = AssetDir(path);
    if (!children) return Failf("{}", platform::httpfs::kErrNotExist);
    e.isDir = true;
    e.children = std::move(*children);
    return e;
  }
};

}  // namespace

Result<std::string_view> Asset(std::string_view path) {
  const auto& t = table();
  auto it = t.assets.find(slashes(path));
  if (it == t.assets.end()) return Failf("Asset {} not found", path);
  return it->second.bytes;
}

Result<bindataFileInfo> AssetInfo(std::string_view path) {
  const auto& t = table();
  auto it = t.assets.find(slashes(path));
  if (it == t.assets.end()) return Failf("AssetInfo {} not found", path);
  return it->second.info;
}

Result<std::vector<std::string>> AssetDir(std::string_view path) {
  const bintree* node = &table().root;
  if (!path.empty()) {
    std::string p = slashes(path);
    std::string_view rest = p;
    while (true) {
      auto slash = rest.find('/');
      // A trailing slash leaves an empty last segment, which no child matches, so "img/" fails
      // although "img" is found.
      auto it = node->Children.find(std::string(rest.substr(0, slash)));
      if (it == node->Children.end()) return Failf("Asset {} not found", path);
      node = &it->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // The walk can also end on a file, which has no entries to list.
  if (node->file) return Failf("Asset {} not found", path);
  std::vector<std::string> names;
  for (const auto& [name, child] : node->Children) names.push_back(name);
  return names;
}

std::shared_ptr<const ::engine::config::static_::DashboardAssets> Assets() {
  static const auto fs = std::make_shared<const assetFS>();
  return fs;
}

}  // namespace ombrix::drovane::api::dashboard
