/*
 * Turns YAML text into a flat vector of nodes that refer to their children by index. Parse pulls
 * libyaml events one at a time: scalars and collection starts add a node under the innermost open
 * collection, and collection ends close it. Anchors are remembered by node index, so an alias only
 * adds that index to another parent. FlowText goes the other way and writes a node back as text by
 * walking the same indices.
 */
#include "engine/pkg/config/file/yaml_tree.h"

#include <fmt/format.h>
#include <yaml.h>

#include <map>

namespace engine::config::file {

using platform::core::Failf;
using platform::core::Result;

namespace {

// libyaml's parser over a text that outlives it.
class Parser {
 public:
  explicit Parser(std::string_view content) : ready_(yaml_parser_initialize(&parser_) != 0) {
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    }
  }
  // Copying is ruled out because two objects would then delete the same libyaml buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  bool Ready() const { return ready_; }
  yaml_parser_t* Get() { return &parser_; }

 private:
  // Must stay declared before ready_: members are initialized in this order, so the struct is
  // zeroed first and then set up by the initializer of ready_. The other way round, the zeroing
  // would wipe a parser already set up.
  yaml_parser_t parser_{};
  bool ready_;
};

// One event, deleted when it goes out of scope.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (filled_) yaml_event_delete(&event_);
  }
  // Frees the previous event first, so pointers into it are dead after this call and callers must
  // copy what they keep. On failure filled_ is false, and the destructor leaves the event alone.
  bool Next(yaml_parser_t* parser) {
    if (filled_) yaml_event_delete(&event_);
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

std::string ParserError(const yaml_parser_t& p) {
  std::string problem = p.problem != nullptr ? p.problem : "unknown error";
  if (p.context != nullptr) problem = fmt::format("{} {}", p.context, problem);
  return fmt::format("error at line {}, column {}: {}", p.problem_mark.line + 1, p.problem_mark.column + 1, problem);
}

// libyaml uses a null pointer for an absent anchor or tag, and a string_view must not be built
// from one.
std::string_view Text(const yaml_char_t* s) { return s != nullptr ? reinterpret_cast<const char*>(s) : ""; }

// Whole words in these exact spellings only: "Nullx" or "nULL" is ordinary text.
bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

}  // namespace

// The tree owns copies of its texts, so the content may go away once this returns.
Result<YAMLTree> YAMLTree::Parse(std::string_view content) {
  Parser parser(content);
  if (!parser.Ready()) return Failf("unable to create the YAML parser");

  YAMLTree tree;
  tree.nodes_.emplace_back();  // the root, a null until the document names one
  std::vector<uint32_t> open;  // the collections being read, innermost last
  // Runs in parallel with open: one entry per open collection, pushed and popped together, whether
  // or not it has an anchor.
  std::vector<std::string> open_anchors;
  std::map<std::string, uint32_t, std::less<>> anchors;
  // Needed because open is empty both before the root starts and after it ends.
  bool have_root = false;

  auto attach = [&](uint32_t index) {
    if (open.empty()) {
      have_root = true;
    } else {
      tree.nodes_[open.back()].children.push_back(index);
    }
  };
  // A new node, or the root for the document's first one, made in place: the caller fills it.
  auto add = [&]() -> uint32_t {
    // An index is returned, not a reference, because adding a node may move the whole vector.
    // Callers take their reference after this call and drop it before the next.
    uint32_t index = 0;
    if (open.empty() && !have_root) {
      tree.nodes_[0] = YAMLNode{};
    } else {
      index = static_cast<uint32_t>(tree.nodes_.size());
      tree.nodes_.emplace_back();
    }
    attach(index);
    return index;
  };

  Event event;
  for (;;) {
    if (!event.Next(parser.Get())) return Failf("{}", ParserError(*parser.Get()));
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return tree;
      case YAML_ALIAS_EVENT: {
        std::string_view name = Text(event->data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          return Failf("error at line {}, column {}: unknown anchor '{}'", event->start_mark.line + 1,
                       event->start_mark.column + 1, name);
        }
        attach(it->second);  // never the root: an anchor comes before its aliases
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event->data.scalar;
        std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        uint32_t index = add();
        YAMLNode& node = tree.nodes_[index];
        bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (s.tag != nullptr) {
          node.tag = Text(s.tag);
        } else {
          node.tag = plain ? "?" : "!";
        }
        // Kind starts as null, so a null needs nothing more. Quoted '~' and a tagged empty value
        // both pass this test and become scalars.
        if (!(plain && s.tag == nullptr && IsNullText(value))) {
          node.kind = YAMLNode::Kind::kScalar;
          node.text = value;
        }
        // A repeated anchor replaces the older one for later aliases; earlier aliases already hold
        // the old index.
        if (s.anchor != nullptr) anchors.insert_or_assign(std::string(Text(s.anchor)), index);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = event->type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* anchor = seq ? event->data.sequence_start.anchor : event->data.mapping_start.anchor;
        const yaml_char_t* tag = seq ? event->data.sequence_start.tag : event->data.mapping_start.tag;
        uint32_t index = add();
        YAMLNode& node = tree.nodes_[index];
        node.kind = seq ? YAMLNode::Kind::kSequence : YAMLNode::Kind::kMapping;
        node.tag = tag != nullptr ? Text(tag) : std::string_view("?");
        // Pushed only after add() has attached the node, or the collection would become its own
        // child.
        open.push_back(index);
        // An anchor names its collection once the collection ends: an alias inside it cannot
        // refer to it, so the tree has no cycle.
        open_anchors.emplace_back(Text(anchor));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Uses open.back() before the pops below. Until this point `*x` inside `&x [1, *x]` finds
        // an earlier x or fails as unknown.
        if (!open_anchors.back().empty()) anchors.insert_or_assign(std::move(open_anchors.back()), open.back());
        open_anchors.pop_back();
        open.pop_back();
        break;
      default:
        break;
    }
  }
}

// Tags and quotes are not written, so 1 and '1' give the same text. The recursion ends because the
// tree has no cycles.
std::string YAMLTree::FlowText(const YAMLNode& node) const {
  switch (node.kind) {
    case YAMLNode::Kind::kNull:
      return "~";
    case YAMLNode::Kind::kScalar:
      return node.text;
    case YAMLNode::Kind::kSequence: {
      std::string out = "[";
      for (size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ", ";
        out += FlowText(At(node.children[i]));
      }
      return out + "]";
    }
    case YAMLNode::Kind::kMapping: {
      std::string out = "{";
      // Children come as key, value, key, value, so the step is two and i + 1 is the value.
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        if (i > 0) out += ", ";
        out += FlowText(At(node.children[i])) + ": " + FlowText(At(node.children[i + 1]));
      }
      return out + "}";
    }
  }
  return {};
}

}  // namespace engine::config::file
