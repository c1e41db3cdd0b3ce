/*
 * Keeps a node's identity and files on disk. An identity becomes a small JSON object and is read
 * back with checks, while file contents are written under a temporary name and then renamed into
 * place. The directory functions form a pair: creation returns the topmost directory it made, and
 * a failed start hands that path to the removal. No state is shared between calls, so the order of
 * steps is up to the caller.
 */
#include "platform/orchestration/node/state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/json/json.h"

namespace platform::orchestration::node {

namespace fs = std::filesystem;
using core::Failf;

// The role written is `as_role`; the struct's own `role` is not consulted.
std::string SavedState::Encode(std::string_view as_role) const {
  json::object o{{"node_id", node_id}, {"cluster_id", cluster_id}, {"role", as_role}};
  return json::serialize(o);
}

core::Result<SavedState> SavedState::Decode(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Failf("invalid {}", kStateFile);
  const auto& o = v.as_object();
  // A missing or non-string field reads as empty. Only the node ID is required here, so callers
  // check the role themselves.
  auto str = [&](const char* k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  SavedState s{str("node_id"), str("cluster_id"), str("role")};
  if (s.node_id.empty()) return Failf("invalid {}: no node ID", kStateFile);
  return s;
}

core::Result<fs::path> CreatePrivateDirectories(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Collects from the bottom up, then creates in reverse. For /a/b/c with only /a present, it
  // gathers c and b, makes b and then c, and returns /a/b.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so the walk has to end here.
    if (p == p.parent_path()) break;
  }
  fs::path top;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Owner-only from its creation (the umask can only narrow mkdir's mode).
    if (::mkdir(it->c_str(), 0700) == 0) {
      if (top.empty()) top = *it;
    } else if (errno != EEXIST) {
      return Failf("unable to create {}: {}", it->string(), std::strerror(errno));
    }
  }
  return top;
}

void RemoveEmptyDirectories(const fs::path& dir, const fs::path& top) {
  if (top.empty()) return;
  const fs::path last = top.lexically_normal();
  fs::path p = dir.lexically_normal();
  // With top /a/b, the directory /a/b/c gives "c" and /a/b itself gives ".", while /a/x gives
  // "../x" and is left alone.
  auto rel = p.lexically_relative(last);
  if (rel.empty() || *rel.begin() == "..") return;  // not below top: none of ours
  std::error_code ec;
  for (; !p.empty(); p = p.parent_path()) {
    // The first directory that holds something, or can't be read, ends the climb, so files of
    // others stay.
    if (!fs::is_empty(p, ec) || ec || !fs::remove(p, ec)) return;
    if (p == last || p == p.parent_path()) return;
  }
}

core::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("unable to read {}", path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

core::Status WriteFile(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The enclosing block closes the stream, which flushes its buffer, before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Failf("unable to write {}", tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return Failf("unable to write {}", tmp.string());
  }
  std::error_code ec;
  fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  // The temporary file lies beside the target, so the rename replaces it in one step: a reader
  // finds the old content or the new, never a part.
  fs::rename(tmp, path, ec);
  if (ec) return Failf("unable to write {}: {}", path.string(), ec.message());
  return core::Ok();
}

}  // namespace platform::orchestration::node
