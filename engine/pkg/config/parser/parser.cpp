/*
 * Builds a node tree from flat dotted keys and has it written into a record. DecodeToNode selects
 * and orders the keys, splits each at its dots, parts off a list index and lets InsertNode add the
 * path to one shared tree. Decode then passes that tree to Metadata and on to Filler, in this
 * order because the filler reads what the binding left in the nodes.
 */
#include "engine/pkg/config/parser/parser.h"

#include <algorithm>

#include "engine/pkg/config/parser/filler.h"
#include "engine/pkg/config/parser/metadata.h"
#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::parser {

using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

// The sorted order affects the result: the first key to reach a node fixes the spelling of its
// name, and the last key for a leaf supplies its value.
std::vector<std::string> SortKeys(const Labels& labels, const std::vector<std::string>& filters) {
  std::vector<std::string> keys;
  for (const auto& entry : labels) {
    const std::string& key = entry.first;  // a named reference: clang 14 cannot capture bindings
    if (filters.empty() ||
        std::any_of(filters.begin(), filters.end(), [&](const std::string& f) { return HasPrefixFold(key, f); })) {
      keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

Node* ContainsNode(std::vector<Node>& nodes, std::string_view name) {
  for (Node& n : nodes) {
    if (EqualFold(n.Name, name)) return &n;
  }
  return nullptr;
}

}  // namespace

void InsertNode(Node& node, const std::vector<std::string>& parts, size_t index, const std::string& value) {
  Node* current = &node;
  for (size_t i = index;; ++i) {
    // parts[index] belongs to `node` itself: it names a node without a name and is otherwise
    // passed over uncompared, so index must be below parts.size().
    if (current->Name.empty()) current->Name = parts[i];
    if (i + 1 >= parts.size()) {
      current->Value = value;
      return;
    }
    Node* next = ContainsNode(current->Children, parts[i + 1]);
    if (next == nullptr) {
      current->Children.push_back(Node{.Name = parts[i + 1]});
      // The pointer is taken after push_back, which may move the siblings. The current node stays
      // put, since only its own child list grows.
      next = &current->Children.back();
    }
    current = next;
  }
}

Result<std::optional<Node>> DecodeToNode(const Labels& labels, std::string_view root_name,
                                         const std::vector<std::string>& filters) {
  std::optional<Node> root;
  for (const std::string& key : SortKeys(labels, filters)) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
      size_t dot = key.find('.', start);
      segments.push_back(key.substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (segments[0] != root_name) return Failf("invalid label root {}", segments[0]);

    std::vector<std::string> parts;
    for (const std::string& seg : segments) {
      if (seg.empty()) return Failf("invalid element: {}", key);
      if (seg[0] == '[') {
        return Failf("invalid leading character '[' in field name (bracket is a slice delimiter): {}", seg);
      }
      if (seg.back() == ']') {
        size_t open = seg.find('[');
        // A closing bracket without an opening one names no field or index.
        if (open == std::string::npos) return Failf("invalid element: {}", seg);
        // "domains[0]" becomes the two parts "domains" and "[0]", so the index is a node of its
        // own below the list.
        parts.push_back(seg.substr(0, open));
        parts.push_back(seg.substr(open));
      } else {
        parts.push_back(seg);
      }
    }
    if (!root) root.emplace();
    InsertNode(*root, parts, 0, labels.at(key));
  }
  return root;
}

Status Decode(const Labels& labels, Element element, std::string_view root_name,
              const std::vector<std::string>& filters) {
  auto root = DecodeToNode(labels, root_name, filters);
  if (!root) return Failure(root.error());
  Node* node = root->has_value() ? &**root : nullptr;
  // Both passes get the same ListAsRecord: a node bound as one record has fields as children, and
  // a filler without the flag would take each of them for a list element. A null node, from no key
  // left, passes through both.
  if (auto st = Metadata{.KeyName = "label", .ListAsRecord = true}.Add(element, node); !st) {
    return st;
  }
  return Filler{.ListAsRecord = true}.Fill(element, node);
}

}  // namespace engine::config::parser
