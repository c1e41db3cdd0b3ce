#include "platform/orchestration/node/state.h"

#include <fstream>
#include <sstream>

#include "platform/json/json.h"

namespace platform::orchestration::node {

namespace fs = std::filesystem;
using core::Failf;

std::string SavedState::Encode(std::string_view as_role) const {
  json::object o{{"node_id", node_id}, {"cluster_id", cluster_id}, {"role", as_role}};
  return json::serialize(o);
}

core::Result<SavedState> SavedState::Decode(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Failf("invalid {}", kStateFile);
  const auto& o = v.as_object();
  auto str = [&](const char* k) -> std::string {
    auto* p = o.if_contains(k);
    return p && p->is_string() ? std::string(p->as_string()) : std::string();
  };
  SavedState s{str("node_id"), str("cluster_id"), str("role")};
  if (s.node_id.empty()) return Failf("invalid {}: no node ID", kStateFile);
  return s;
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
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Failf("unable to write {}", tmp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return Failf("unable to write {}", tmp.string());
  }
  std::error_code ec;
  fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  fs::rename(tmp, path, ec);
  if (ec) return Failf("unable to write {}: {}", path.string(), ec.message());
  return core::Ok();
}

}  // namespace platform::orchestration::node
