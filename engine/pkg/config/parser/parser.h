// The decoding path for flat configuration keys (labels, flags, environment variables): keys
// such as "drovane.http.routers.web.rule" become a node tree under the root name, which is
// bound to the record's fields and filled into it.
//
//   std::map<std::string, std::string> labels{{"drovane.http.routers.web.rule", "Host(`a`)"}};
//   if (auto st = parser::Decode(labels, parser::Ref(cfg), "drovane", {"drovane.http"}); !st) ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pkg/config/parser/element.h"
#include "engine/pkg/config/parser/node.h"

namespace engine::config::parser {

using Labels = std::map<std::string, std::string>;

// DecodeToNode, Metadata{"label", ListAsRecord on}.Add and Filler{ListAsRecord on}.Fill; the
// first error ends the call (the record may then be partly filled).
platform::core::Status Decode(const Labels& labels, Element element, std::string_view root_name,
                              const std::vector<std::string>& filters = {});

// The node tree of the keys that begin with one of the filters (ignoring letter case; all
// keys without filters). No key left gives no root and no error.
platform::core::Result<std::optional<Node>> DecodeToNode(const Labels& labels, std::string_view root_name,
                                                         const std::vector<std::string>& filters = {});

// Inserts the path parts below `node` with `value` as the leaf text: names are matched
// ignoring letter case, new children are appended, a later value replaces an earlier one.
// Shared by the key-value source.
void InsertNode(Node& node, const std::vector<std::string>& parts, size_t index, const std::string& value);

}  // namespace engine::config::parser
