// The reverse of the decoding path, for help output: a record becomes a node tree
// (EncodeToNode), the metadata pass binds it, and the tree becomes flat entries sorted by name
// (EncodeToFlat), each with its key, description and current value as text.
//
//   auto root = parser::EncodeToNode(parser::Ref(cfg), "drovane",
//                                    {.KeyName = "label", .ListAsRecord = true});
//   parser::Metadata{.KeyName = "label", .ListAsRecord = true}.Add(parser::Ref(cfg), &*root);
//   auto flats = parser::EncodeToFlat(parser::Ref(cfg), &*root, {.Delimiter = ".", .OmitRoot = true});
#pragma once

#include <string>
#include <vector>

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/node.h"

namespace engine::config::parser {

struct EncoderToNode {
  bool SkipEmpty = false;     // leave out empty texts and empty lists
  std::string KeyName{};      // the field-key name whose "-" and "allowEmpty" values count
  bool ListAsRecord = false;  // honour `label-slice-as-struct`
};

struct EncoderToFlat {
  std::string LetterCase{};  // "upper" (ignoring letter case): upper-case names; else lower case
  std::string Delimiter{};   // joins the segments of a name
  bool OmitRoot = false;     // names start below the root
  std::string KeyName{};     // the field-key name whose "allowEmpty" value counts
};

// One help entry.
struct Flat {
  std::string Name{};
  std::string Description{};
  std::string Default{};

  friend bool operator==(const Flat&, const Flat&) = default;
};

platform::core::Result<Node> EncodeToNode(Element element, std::string_view root_name, const EncoderToNode& settings);

platform::core::Result<std::vector<Flat>> EncodeToFlat(Element element, const Node* node,
                                                       const EncoderToFlat& settings);

}  // namespace engine::config::parser
