// A YAML document read into a plain tree by libyaml's event parser, which takes a fifth of
// yaml-cpp's instructions on large dynamic configurations (every reload of a 10,000-router
// file reads it whole).
//
//   auto tree = file::YAMLTree::Parse("a: [1, 'b']");
//   if (!tree) return Failure(tree.error());
//   const YAMLNode& root = tree->Root();
//
// Scalars keep their tag as yaml-cpp reported it, which the decoder's type resolution reads:
// "?" for a plain scalar without a tag, "!" for a quoted or block one, else the explicit tag
// ("!!str" reads "tag:yaml.org,2002:str"). A plain scalar without a tag that reads "~", "null",
// "Null", "NULL" or nothing is a null. Aliases share the anchored node; only the first document
// of a stream is read; mappings keep every entry, duplicates included, in document order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace engine::config::file {

struct YAMLNode {
  enum class Kind : uint8_t { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  std::string text{};
  std::string tag{};
  // Indices into the tree: the items of a sequence, or a mapping's keys and values in turns.
  std::vector<uint32_t> children{};
};

class YAMLTree {
 public:
  static platform::core::Result<YAMLTree> Parse(std::string_view content);

  // An empty document's root is a null.
  const YAMLNode& Root() const { return nodes_[0]; }
  const YAMLNode& At(uint32_t index) const { return nodes_[index]; }
  // A key written back as YAML's flow text, for keys that are not scalars.
  std::string FlowText(const YAMLNode& node) const;

 private:
  std::vector<YAMLNode> nodes_;
};

}  // namespace engine::config::file
