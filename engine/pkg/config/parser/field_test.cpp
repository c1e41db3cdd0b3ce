/*
 * Checks field descriptions and their JSON form on a small set of records. Tree brings together
 * the cases that matter: an embedded record, a list, a map with optional values, a field that is
 * always written, a child of its own type and a field without a key. The tests look first at the
 * description itself, then at writing and reading back, then at error messages and at the two ways
 * of matching keys.
 */
#include "engine/pkg/config/parser/field.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/pkg/config/parser/field_impl.h"
#include "engine/pkg/config/parser/field_json.h"
#include "engine/pkg/types/nullable.h"
#include "platform/json/json.h"

namespace engine::config::parser {
namespace {

struct Leaf {
  std::string Name;
  // Three states are possible: absent, false and true. The round trip needs false to stay distinct
  // from absent.
  std::optional<bool> Flag;
  bool operator==(const Leaf&) const = default;
};

struct Base {
  std::string Inner;
  bool operator==(const Base&) const = default;
};

struct Tree {
  Base Embedded;
  types::List<std::string> Names;
  types::Map<std::optional<Leaf>> Leaves;
  std::optional<Leaf> Always;
  // Boxed because a record cannot contain itself by value.
  types::Box<Tree> Child;
  std::string Hidden;
  // Has a key but is not marked `always`, so it is left out of the JSON while it is 0.
  std::int32_t Small = 0;
  // The tests compare whole trees, so Leaf and Base need their own comparison as well.
  bool operator==(const Tree&) const = default;
};

OMBRIX_DESCRIBE(
    Leaf, "test.Leaf",
    .Field<&Leaf::Name>("Name", {.key = "name", .description = "the name"}).Field<&Leaf::Flag>("Flag", {.key = "flag"}))
OMBRIX_DESCRIBE(Base, "test.Base", .Field<&Base::Inner>("Inner", {.key = "inner"}))
OMBRIX_DESCRIBE(Tree, "test.Tree",
                .Field<&Tree::Embedded>("Base", {.embedded = true})
                    .Field<&Tree::Names>("Names", {.key = "names"})
                    .Field<&Tree::Leaves>("Leaves", {.key = "leaves", .label = "allowEmpty"})
                    .Field<&Tree::Always>("Always", {.key = "always", .always = true})
                    .Field<&Tree::Child>("Child", {.key = "child"})
                    .Field<&Tree::Hidden>("Hidden", {})
                    .Field<&Tree::Small>("Small", {.key = "small"}))

TEST(FieldTest, DescribesKindsNamesAndTags) {
  const auto& t = TypeOf<Tree>();
  ASSERT_EQ(t.kind, Kind::kStruct);
  const auto& fields = t.Record().fields;
  // An embedded record counts as one field here; its own fields are not spread into the table of
  // Tree.
  ASSERT_EQ(fields.size(), 7u);
  struct Want {
    std::string name;
    Kind kind;
    std::string type;
  };
  // The type names also prove that element names are completed recursively, down to "*test.Tree"
  // inside Tree itself.
  const Want want[] = {{"Base", Kind::kStruct, "test.Base"},
                       {"Names", Kind::kSlice, "[]string"},
                       {"Leaves", Kind::kMap, "map[string]*test.Leaf"},
                       {"Always", Kind::kPtr, "*test.Leaf"},
                       {"Child", Kind::kPtr, "*test.Tree"},
                       {"Hidden", Kind::kString, "string"},
                       {"Small", Kind::kInt32, "int32"}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].name, want[i].name);
    EXPECT_EQ(fields[i].Type().kind, want[i].kind) << want[i].name;
    EXPECT_EQ(fields[i].Type().name, want[i].type) << want[i].name;
  }
  EXPECT_EQ(fields[2].tags.Get("label"), "allowEmpty");
  EXPECT_EQ(fields[2].tags.Get("json"), "leaves");
  // The lookup succeeds with a lower-case name although the field is called "Leaves".
  EXPECT_EQ(t.Record().FindByName("leaves"), &fields[2]);
  // Steps from the map to its optional value, then to the Leaf record and its first field.
  EXPECT_EQ(fields[2].Type().Elem().Elem().Record().fields[0].tags.Get("description"), "the name");
}

TEST(FieldTest, JSONRoundTripKeepsAbsentEntriesAndOmitsEmpty) {
  Tree t;
  t.Embedded.Inner = "in";
  t.Names = {"a", "b"};
  // Flag is set to false on purpose: it has to be written, because only an absent optional is
  // empty.
  t.Leaves["x"] = Leaf{.Name = "lx", .Flag = false};
  // Added after "x" but expected before it in the text, since map entries come out in key order.
  t.Leaves["nil"] = std::nullopt;
  t.Child = Tree{};
  t.Child->Small = -3;
  t.Hidden = "never written";
  std::string text = MarshalJSON(t);
  // The child shows what is left out: its empty inner record, names and leaves are gone, while
  // "always" stays as null.
  EXPECT_EQ(text, R"({"inner":"in","names":["a","b"],"leaves":{"nil":null,"x":{"name":"lx","flag":false}},)"
                  R"("always":null,"child":{"always":null,"small":-3}})");
  Tree back;
  ASSERT_TRUE(UnmarshalJSON(text, back));
  // Hidden never reaches the text, so it has to be cleared before the trees can be equal.
  t.Hidden.clear();
  EXPECT_EQ(back, t);
  EXPECT_EQ(MarshalJSON(back), text);
}

TEST(FieldTest, JSONReading) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  // The first case passes because letter case is ignored and unknown keys are skipped. 2147483648
  // is one more than an int32 can hold, and the last text is cut off.
  const Case cases[] = {
      {R"({"NAMES":["z"],"unknown":1})", true, ""},
      {R"({"small":2147483648})", false, "json: cannot unmarshal number into field Small of type int32"},
      {R"({"names":"x"})", false, "json: cannot unmarshal string into field Names of type []string"},
      {R"({"leaves":{"k":{"flag":1}}})", false, "json: cannot unmarshal number into field Leaves.k.Flag of type bool"},
      {R"({"small":1.5})", false, "json: cannot unmarshal number into field Small of type int32"},
      {R"({"names":)", false, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    auto st = UnmarshalJSON(c.text, t);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    // An empty `error` means that only the failure is checked, not its wording, as with the
    // parser's own message.
    if (!st && !c.error.empty()) {
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  Tree t;
  ASSERT_TRUE(UnmarshalJSON(R"({"NAMES":["z"],"leaves":{},"always":null})", t));
  EXPECT_EQ(t.Names, types::List<std::string>({"z"}));
  // An empty object must leave the map present, unlike a missing key, which would leave it nil.
  EXPECT_FALSE(t.Leaves.IsNil());  // present and empty
  EXPECT_TRUE(t.Leaves.empty());
  EXPECT_FALSE(t.Always.has_value());
}

// Keys that differ from the fields' only in letter case are read by default and skipped when
// keys must match exactly (the Kubernetes custom resources), at every depth and in embedded
// records alike.
TEST(FieldTest, JSONKeyMatching) {
  struct Case {
    std::string text;
    std::function<void(Tree&)> ignoringCase;  // what the default reading sets
    std::function<void(Tree&)> exact;         // what exact reading sets
  };
  // For keys that exact matching skips, so the tree keeps its initial state.
  const auto none = [](Tree&) {};
  // With both "INNER" and "inner" given, the default reading stores "x" and then "y", so the later
  // key wins. In the case of the lone child key "Small", exact reading still creates the child,
  // because "child" itself matches, and leaves Small at 0.
  const Case cases[] = {
      {R"({"names":["a"]})", [](Tree& t) { t.Names = {"a"}; }, [](Tree& t) { t.Names = {"a"}; }},
      {R"({"Names":["a"]})", [](Tree& t) { t.Names = {"a"}; }, none},
      {R"({"INNER":"x","inner":"y"})", [](Tree& t) { t.Embedded.Inner = "y"; },
       [](Tree& t) { t.Embedded.Inner = "y"; }},
      {R"({"Inner":"x"})", [](Tree& t) { t.Embedded.Inner = "x"; }, none},
      {R"({"child":{"Small":3,"small":4}})", [](Tree& t) { t.Child.emplace().Small = 4; },
       [](Tree& t) { t.Child.emplace().Small = 4; }},
      {R"({"child":{"Small":3}})", [](Tree& t) { t.Child.emplace().Small = 3; }, [](Tree& t) { t.Child.emplace(); }},
      {R"({"leaves":{"K":{"Name":"n","flag":true}}})",
       [](Tree& t) {
         Leaf l;
         l.Name = "n";
         l.Flag = true;
         t.Leaves = {{"K", l}};
       },
       [](Tree& t) {
         // The entry "K" is there in both readings because map keys are data and are not matched
         // to fields; only "Name" inside it is skipped.
         Leaf l;
         l.Flag = true;
         t.Leaves = {{"K", l}};
       }},
  };
  for (const auto& c : cases) {
    const auto doc = boost::json::parse(c.text);
    // Both expectations start from fresh trees, so each lambda states everything that the reading
    // should have set.
    Tree want_ignoring, want_exact;
    c.ignoringCase(want_ignoring);
    c.exact(want_exact);
    Tree ignoring;
    ASSERT_TRUE(FromJSON(TypeOf<Tree>(), &ignoring, doc)) << c.text;
    EXPECT_EQ(ignoring, want_ignoring) << c.text;
    Tree exact;
    ASSERT_TRUE(FromJSON(TypeOf<Tree>(), &exact, doc, KeyMatch::kExact)) << c.text;
    EXPECT_EQ(exact, want_exact) << c.text;
  }
}

}  // namespace
}  // namespace engine::config::parser
