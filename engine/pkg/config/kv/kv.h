// Key-value store pairs into records: each key is a "/"-separated path whose first segment is
// the root key; segments of digits are list indexes ("…/servers/0/url"), and keys ending in a
// number are the elements of a list of plain values ("…/entrypoints/0" = "web").
//
//   std::vector<kv::Pair> pairs = client.List("drovane");
//   if (auto st = kv::Decode(pairs, parser::Ref(cfg), "drovane"); !st) return st;
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/node.h"

namespace engine::config::kv {

// One pair as the store's client delivers it.
struct Pair {
  std::string Key;
  std::string Value;
};

// DecodeToNode with the record's field filters, then the metadata pass (field-key name
// "label") and the filler, both with ListAsRecord off. Reorders `pairs` by key.
platform::core::Status Decode(std::vector<Pair>& pairs, parser::Element element, std::string_view root_name);

// The node tree of the pairs whose keys begin with one of the filters (ignoring letter case).
// Reorders `pairs` by key; the caller must not share the list with another task meanwhile.
platform::core::Result<std::optional<parser::Node>> DecodeToNode(std::vector<Pair>& pairs, std::string_view root_name,
                                                                 const std::vector<std::string>& filters);

}  // namespace engine::config::kv
