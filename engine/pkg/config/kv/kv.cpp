/*
 * Fills a record from key-value pairs by way of a node tree. The record's top-level field names
 * become key prefixes that select the pairs. Numbered keys are then folded into comma-separated
 * lists, and each remaining path is split at "/" and inserted into the tree. Metadata and then
 * Filler run over that tree, so an error in an earlier step leaves the record unfilled.
 */
#include "engine/pkg/config/kv/kv.h"

#include <algorithm>
#include <map>

#include "engine/pkg/config/parser/filler.h"
#include "engine/pkg/config/parser/metadata.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::kv {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Repeated "/" collapsed, a trailing "/" removed.
std::string NormalizePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Fields of embedded records count as the outer record's own. A type that is not a record adds no
// names, and the empty filter list that results lets every pair through.
void GetFieldNames(const parser::TypeInfo& type, std::vector<std::string>& out) {
  const parser::TypeInfo& t = type.kind == parser::Kind::kPtr ? type.Elem() : type;
  if (t.kind != parser::Kind::kStruct) return;
  for (const parser::FieldInfo& f : t.Record().fields) {
    if (f.Embedded() && parser::IsRecordLike(f.Type())) {
      GetFieldNames(f.Type(), out);
      continue;
    }
    out.push_back(f.name);
  }
}

std::vector<Pair> FilterPairs(std::vector<Pair>& pairs, const std::vector<std::string>& filters) {
  // Sorting fixes the order of list elements, which are appended below as their keys come up; the
  // store may deliver them in any order.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.Key < b.Key; });
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::string> simple;
  for (const Pair& p : pairs) {
    bool taken = filters.empty() || std::any_of(filters.begin(), filters.end(),
                                                [&](const std::string& f) { return parser::HasPrefixFold(p.Key, f); });
    if (!taken) continue;
    // "^(.+)/\d+$": a final segment of digits below a non-empty path.
    size_t slash = p.Key.rfind('/');
    // "drovane/tls/certificates/0" is an element of "drovane/tls/certificates". In
    // "drovane/http/routers/42/rule" the digits are not last, so the key stays whole.
    if (slash != std::string::npos && slash > 0 && AllDigits(std::string_view(p.Key).substr(slash + 1))) {
      lists[p.Key.substr(0, slash)].push_back(p.Value);
      continue;
    }
    simple[p.Key] = p.Value;
  }
  std::vector<Pair> out;
  for (const auto& [key, values] : lists) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ',';
      joined += values[i];
    }
    // Numbered elements win over a plain value at the same key: "e"="a" with "e/0"="b" gives "b".
    simple.erase(key);
    out.push_back({key, std::move(joined)});
  }
  for (auto& [key, value] : simple) out.push_back({key, std::move(value)});
  std::sort(out.begin(), out.end(), [](const Pair& a, const Pair& b) { return a.Key < b.Key; });
  return out;
}

}  // namespace

Result<std::optional<parser::Node>> DecodeToNode(std::vector<Pair>& pairs, std::string_view root_name,
                                                 const std::vector<std::string>& filters) {
  std::optional<parser::Node> root;
  for (const Pair& pair : FilterPairs(pairs, filters)) {
    std::vector<std::string> parts;
    size_t start = 0;
    // "<=" lets a trailing "/" yield a last, empty segment, which is dropped like those from
    // doubled slashes.
    while (start <= pair.Key.size()) {
      size_t slash = pair.Key.find('/', start);
      std::string seg = pair.Key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // A segment of digits is bracketed into an index: "servers/0/url" becomes servers, [0], url.
      if (!seg.empty()) parts.push_back(AllDigits(seg) ? "[" + seg + "]" : seg);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // This comparison is exact, although the filters ignore letter case: "Drovane/http/x" passes
    // the filter and fails here.
    if (parts.empty() || parts[0] != root_name) {
      return Failf("invalid label root {}", parts.empty() ? "" : parts[0]);
    }
    if (!root) root.emplace();
    parser::InsertNode(*root, parts, 0, pair.Value);
  }
  return root;
}

Status Decode(std::vector<Pair>& pairs, parser::Element element, std::string_view root_name) {
  if (!element) return {};
  std::vector<std::string> names;
  GetFieldNames(*element.type, names);
  std::vector<std::string> filters;
  for (const std::string& n : names) {
    // For the root "drovane" and a field HTTP the filter is "drovane/HTTP". Only the filter is
    // normalised, not the keys.
    filters.push_back(NormalizePath(std::string(root_name) + "/" + n));
  }
  auto root = DecodeToNode(pairs, root_name, filters);
  if (!root) return Failure(root.error());
  // No selected pair means no tree, which is not an error here: both passes below run with a null
  // node. The pointer refers into `root`, which has to stay alive until the filler is done.
  parser::Node* node = root->has_value() ? &**root : nullptr;
  if (auto st = parser::Metadata{.KeyName = "label", .ListAsRecord = false}.Add(element, node); !st) {
    return st;
  }
  return parser::Filler{.ListAsRecord = false}.Fill(element, node);
}

}  // namespace engine::config::kv
