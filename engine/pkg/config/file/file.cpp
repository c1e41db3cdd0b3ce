#include "engine/pkg/config/file/file.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <variant>

#include "engine/pkg/config/file/yaml_tree.h"
#include "engine/pkg/config/parser/filler.h"
#include "engine/pkg/config/parser/metadata.h"
#include "engine/pkg/config/parser/node.h"
#include "engine/pkg/config/parser/value_ops.h"

namespace engine::config::file {

using parser::Node;
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
using platform::core::Status;

namespace {

std::string FloatText(double d) {
  std::string s = fmt::format("{:.6f}", d);
  if (s.ends_with(".000000")) s.resize(s.size() - 7);
  return s;
}

std::vector<std::string> RootFieldNames(const parser::TypeInfo& type) {
  std::vector<std::string> names;
  const parser::TypeInfo& t = type.kind == parser::Kind::kPtr ? type.Elem() : type;
  if (t.kind != parser::Kind::kStruct) return names;
  for (const parser::FieldInfo& f : t.Record().fields) {
    if (f.Embedded() && parser::IsRecordLike(f.Type())) {
      auto inner = RootFieldNames(f.Type());
      names.insert(names.end(), inner.begin(), inner.end());
      continue;
    }
    names.push_back(f.name);
  }
  return names;
}

bool Kept(std::string_view key, const std::vector<std::string>* filters) {
  if (filters == nullptr) return true;
  return std::any_of(filters->begin(), filters->end(), [&](const std::string& f) { return parser::EqualFold(key, f); });
}

// The TOML reader's tree.
class TOMLDecoder {
 public:
  static Status DecodeRaw(Node& node, const toml::table& table, const std::vector<std::string>* filters) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : table) {
      if (Kept(k.str(), filters)) keys.emplace_back(k.str());
    }
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      const toml::node& value = *table.get(key);
      Node child{.Name = key};
      if (const toml::table* t = value.as_table()) {
        if (auto st = DecodeRaw(child, *t, nullptr); !st) return st;
      } else if (const toml::array* a = value.as_array()) {
        std::vector<std::string> texts;
        for (size_t j = 0; j < a->size(); ++j) {
          const toml::node& item = *a->get(j);
          if (const toml::table* t = item.as_table()) {
            Node grandchild{.Name = fmt::format("[{}]", j)};
            if (auto st = DecodeRaw(grandchild, *t, nullptr); !st) return st;
            child.Children.push_back(std::move(grandchild));
            continue;
          }
          auto text = SimpleValue(item);
          if (!text) return Failure(text.error());
          texts.push_back(std::move(*text));
        }
        child.Value = Join(texts);
      } else if (value.is_date() || value.is_time() || value.is_date_time()) {
        return Failf("field {} uses unsupported type: struct", key);
      } else {
        auto text = SimpleValue(value);
        if (!text) return Failure(text.error());
        child.Value = std::move(*text);
      }
      node.Children.push_back(std::move(child));
    }
    return {};
  }

  static std::string Join(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += ',';
      out += texts[i];
    }
    return out;
  }

 private:
  static Result<std::string> SimpleValue(const toml::node& value) {
    if (auto b = value.value_exact<bool>()) return std::string(*b ? "true" : "false");
    if (auto i = value.value_exact<int64_t>()) return std::to_string(*i);
    if (auto d = value.value_exact<double>()) return FloatText(*d);
    if (auto s = value.value_exact<std::string>()) return *s;
    std::string_view kind = value.is_array() ? "slice" : value.is_table() ? "map" : "struct";
    return Failf("unsupported simple value type: {}", kind);
  }
};

// The YAML reader's tree; plain scalars are resolved as YAML 1.2 core types.
class YAMLDecoder {
 public:
  explicit YAMLDecoder(const YAMLTree& tree) : tree_(tree) {}

  // The children are made in place, room for all of them first: a node moved is four texts
  // and a list moved, and a map of 10,000 routers grew by moving every one of them.
  Status DecodeRaw(Node& node, const YAMLNode& map, const std::vector<std::string>* filters) const {
    std::vector<std::string_view> keys;  // scalar keys in the tree, others in `flow`
    std::deque<std::string> flow;
    std::vector<const YAMLNode*> values;
    keys.reserve(map.children.size() / 2);
    values.reserve(map.children.size() / 2);
    for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
      const YAMLNode& k = tree_.At(map.children[i]);
      std::string_view key = k.kind == YAMLNode::Kind::kScalar ? std::string_view(k.text)
                                                               : std::string_view(flow.emplace_back(tree_.FlowText(k)));
      if (!Kept(key, filters)) continue;
      keys.push_back(key);
      values.push_back(&tree_.At(map.children[i + 1]));
    }
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    node.Children.reserve(node.Children.size() + order.size());
    for (size_t index : order) {
      const std::string_view key = keys[index];
      const YAMLNode& value = *values[index];
      Node& child = node.Children.emplace_back();
      child.Name = key;
      if (value.kind == YAMLNode::Kind::kMapping) {
        if (auto st = DecodeRaw(child, value, nullptr); !st) return st;
      } else if (value.kind == YAMLNode::Kind::kSequence) {
        std::vector<std::string> texts;
        size_t j = 0;
        for (uint32_t item_index : value.children) {
          const YAMLNode& item = tree_.At(item_index);
          if (item.kind == YAMLNode::Kind::kMapping) {
            Node grandchild{.Name = fmt::format("[{}]", j)};
            if (auto st = DecodeRaw(grandchild, item, nullptr); !st) return st;
            child.Children.push_back(std::move(grandchild));
          } else {
            auto text = SimpleValue(item);
            if (!text) return Failure(text.error());
            texts.push_back(std::move(*text));
          }
          ++j;
        }
        child.Value = TOMLDecoder::Join(texts);
      } else {
        auto scalar = Resolve(value);
        if (!scalar) return Failf("field {} uses unsupported type: invalid", key);
        child.Value = std::move(*scalar);
      }
    }
    return {};
  }

 private:
  // The text of a resolved scalar, or nothing for a null.
  static std::optional<std::string> Resolve(const YAMLNode& value) {
    if (value.kind != YAMLNode::Kind::kScalar) return std::nullopt;
    const std::string& s = value.text;
    const std::string& tag = value.tag;
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
    if (s.empty()) return std::nullopt;
    // Nulls, booleans and numbers all start with one of these; any other text is itself.
    if (std::string_view("~nNtTfF+-.0123456789").find(s[0]) == std::string_view::npos) return s;
    if (s == "~" || s == "null" || s == "Null" || s == "NULL") return std::nullopt;
    if (s == "true" || s == "True" || s == "TRUE") return std::string("true");
    if (s == "false" || s == "False" || s == "FALSE") return std::string("false");
    if (auto i = ParseInteger(s)) return *i;
    if (auto d = ParseFloat(s)) return FloatText(*d);
    return s;
  }

  static std::optional<std::string> ParseInteger(const std::string& s) {
    std::string_view v = s;
    bool neg = false;
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
      neg = v[0] == '-';
      v.remove_prefix(1);
    }
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
      base = v[1] == 'x' ? 16 : 8;
      v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    if (neg) {
      if (u > uint64_t{1} << 63) return std::nullopt;
      return "-" + std::to_string(u);
    }
    return std::to_string(u);
  }

  static std::optional<double> ParseFloat(const std::string& s) {
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
      return std::numeric_limits<double>::infinity();
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    bool digit = false;
    for (char c : v) {
      if (c >= '0' && c <= '9')
        digit = true;
      else if (c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+')
        return std::nullopt;
    }
    if (!digit) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return d;
  }

  static Result<std::string> SimpleValue(const YAMLNode& item) {
    if (item.kind == YAMLNode::Kind::kSequence) return Failf("unsupported simple value type: slice");
    auto text = Resolve(item);
    if (!text) return Failf("unsupported simple value type: invalid");
    return *text;
  }

  const YAMLTree& tree_;
};

}  // namespace

Status DecodeContent(std::string_view content, std::string_view extension, parser::Element element) {
  Node root{.Name = "drovane"};
  std::vector<std::string> filters = element ? RootFieldNames(*element.type) : std::vector<std::string>{};
  if (extension == ".toml") {
    toml::table table;
    try {
      table = toml::parse(content);
    } catch (const toml::parse_error& e) {
      return Failf("toml: {} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
    }
    if (auto st = TOMLDecoder::DecodeRaw(root, table, &filters); !st) return st;
  } else if (extension == ".yml" || extension == ".yaml") {
    auto tree = YAMLTree::Parse(content);
    if (!tree) return Failf("yaml: {}", tree.error().What());
    const YAMLNode& doc = tree->Root();
    if (doc.kind != YAMLNode::Kind::kNull) {
      if (doc.kind != YAMLNode::Kind::kMapping) return Failf("yaml: the document is not a mapping");
      if (auto st = YAMLDecoder(*tree).DecodeRaw(root, doc, &filters); !st) return st;
    }
  } else {
    return Failf("unsupported file extension: {}", extension);
  }
  if (root.Children.empty()) return {};
  if (auto st = parser::Metadata{.KeyName = "file", .ListAsRecord = false}.Add(element, &root); !st) {
    return st;
  }
  return parser::Filler{.ListAsRecord = false}.Fill(element, &root);
}

}  // namespace engine::config::file
