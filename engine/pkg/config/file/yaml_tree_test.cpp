/*
 * Checks the YAML tree reader by itself, without the decoding into records. Show prints a parsed
 * tree with its tags, which lets one table of strings cover structure, tags, nulls, aliases and
 * entry order. The other tests cover the text made from keys that are not scalars and the exact
 * error messages with their positions.
 */
#include "engine/pkg/config/file/yaml_tree.h"

#include <gtest/gtest.h>

namespace engine::config::file {
namespace {

// The tree as text: a null as "~", a scalar as its text and tag ("1<?>"), collections in flow
// form.
std::string Show(const YAMLTree& tree, const YAMLNode& node) {
  switch (node.kind) {
    case YAMLNode::Kind::kNull:
      return "~";
    case YAMLNode::Kind::kScalar:
      // The tag is what separates look-alikes: a null prints as a bare "~", while the quoted text
      // prints as "~<!>".
      return node.text + "<" + node.tag + ">";
    case YAMLNode::Kind::kSequence: {
      std::string out = "[";
      for (size_t i = 0; i < node.children.size(); ++i) {
        out += (i > 0 ? ", " : "") + Show(tree, tree.At(node.children[i]));
      }
      return out + "]";
    }
    case YAMLNode::Kind::kMapping: {
      std::string out = "{";
      // Steps over key and value together. With four children, i is 0 and then 2, and the second
      // round puts the comma before its pair.
      for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
        out += (i > 0 ? ", " : "") + Show(tree, tree.At(node.children[i])) + ": " +
               Show(tree, tree.At(node.children[i + 1]));
      }
      return out + "}";
    }
  }
  return "?";
}

// Aliased nodes are printed in full wherever they are referenced, so `{k: v}` shows up again under
// y and w although the tree holds it once. A merge key gets no special treatment: "<<" stays a key
// with the aliased mapping as its value.
TEST(YAMLTreeTest, Documents) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"tags as the type resolution reads them", "a: 1\nb: '1'\nc: !!str 1\nd: !x 1\ne: |\n  t\nf: ! 2\n",
       "{a<?>: 1<?>, b<?>: 1<!>, c<?>: 1<tag:yaml.org,2002:str>, d<?>: 1<!x>, e<?>: t\n<!>, f<?>: 2<!>}"},
      {"plain null words and an empty value are nulls, quoted ones text", "a: ~\nb:\nc: null\nd: '~'\ne: NULL\n",
       "{a<?>: ~, b<?>: ~, c<?>: ~, d<?>: ~<!>, e<?>: ~}"},
      {"a tagged empty value is text", "a: !!str\n", "{a<?>: <tag:yaml.org,2002:str>}"},
      {"aliases repeat the anchored node", "x: &a {k: v}\ny: *a\nz: &s text\nw: [*s, *a]\n",
       "{x<?>: {k<?>: v<?>}, y<?>: {k<?>: v<?>}, z<?>: text<?>, w<?>: [text<?>, {k<?>: v<?>}]}"},
      {"a merge key is an ordinary key", "b: &b {x: 1}\nm:\n  <<: *b\n  y: 2\n",
       "{b<?>: {x<?>: 1<?>}, m<?>: {<<<?>: {x<?>: 1<?>}, y<?>: 2<?>}}"},
      {"duplicate keys are all kept, in order", "a: 1\nb: 2\na: 3\n", "{a<?>: 1<?>, b<?>: 2<?>, a<?>: 3<?>}"},
      {"only the first document is read", "a: 1\n---\nb: 2\n", "{a<?>: 1<?>}"},
      {"an empty document is a null", "", "~"},
      {"a document of comments is a null", "# nothing\n", "~"},
      {"an explicit empty document is a null", "---\n", "~"},
      {"nested sequences and block scalars", "s:\n  - [1, [2]]\n  - >\n    a\n    b\n",
       "{s<?>: [[1<?>, [2<?>]], a b\n<!>]}"},
      {"a key that is not a scalar", "? [1, 2]\n: z\n~: w\n", "{[1<?>, 2<?>]: z<?>, ~: w<?>}"},
  };
  for (const auto& [name, text, want] : cases) {
    auto tree = YAMLTree::Parse(text);
    // The error is read only when parsing failed, and the tree is dereferenced only past this
    // point.
    ASSERT_TRUE(tree.has_value()) << name << ": " << tree.error().What();
    EXPECT_EQ(Show(*tree, tree->Root()), want) << name;
  }
}

// The first key nests a mapping in a sequence, which takes FlowText through both collection forms
// in one call; the second key is a null.
TEST(YAMLTreeTest, FlowTextOfKeys) {
  auto tree = YAMLTree::Parse("? [1, {a: b}]\n: z\n? ~\n: w\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().What();
  const YAMLNode& root = tree->Root();
  // Two entries make four children, with the keys at indices 0 and 2 and their values at 1 and 3.
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(tree->FlowText(tree->At(root.children[0])), "[1, {a: b}]");
  EXPECT_EQ(tree->FlowText(tree->At(root.children[2])), "~");
}

// Covers messages built from libyaml's problem and context as well as the unknown-anchor message
// made by Parse. Positions count from 1: in "a: *nope" the star is the fourth character, so the
// column is 4.
TEST(YAMLTreeTest, Errors) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"unclosed flow sequence", "a: [1\n",
       "error at line 2, column 1: while parsing a flow sequence did not find expected ',' or ']'"},
      {"alias to an anchor never defined", "a: *nope\n", "error at line 1, column 4: unknown anchor 'nope'"},
      {"an alias inside its own anchored collection", "a: &x [1, *x]\n",
       "error at line 1, column 11: unknown anchor 'x'"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n",
       "error at line 3, column 2: while parsing a block mapping did not find expected key"},
      {"tab as indentation", "a:\n\tb: 1\n",
       "error at line 2, column 1: while scanning for the next token found character that cannot start any token"},
  };
  for (const auto& [name, text, want] : cases) {
    auto tree = YAMLTree::Parse(text);
    ASSERT_FALSE(tree.has_value()) << name;
    // The whole message is compared, so a libyaml with other wording or marks would fail here.
    EXPECT_EQ(tree.error().What(), want) << name;
  }
}

}  // namespace
}  // namespace engine::config::file
