/*
 * Checks the text forms of encoded values and the exact error messages of encoding and decoding.
 * Flats runs the full help path in its required order: encode to a tree, bind it with the metadata
 * pass, flatten it. Defaults then makes the result searchable by name, while order and
 * descriptions are checked on the list itself.
 */
#include "engine/pkg/config/parser/encoder.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/filler.h"
#include "engine/pkg/config/parser/metadata.h"
#include "engine/pkg/config/parser/parser.h"
#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::testrec {

// A section whose only setting is a map: with the map empty it encodes no setting at all.
struct Names {
  Map<std::string> Entries;
};
OMBRIX_DESCRIBE(Names, "test.Names", .Field<&Names::Entries>("Entries", {.key = "entries"}))

struct Sections {
  // On and Off share a type and differ in the label, so different output for them comes from
  // "allowEmpty" alone.
  std::optional<Names> On;
  std::optional<Names> Off;
  // A list of lists is unsupported. The label "-" hides it from the encoder, yet decoding into it
  // still fails, and the tests use both sides.
  List<List<std::string>> Nested;
};
OMBRIX_DESCRIBE(Sections, "test.Sections",
                .Field<&Sections::On>("On", {.key = "on", .description = "marked", .label = "allowEmpty"})
                    .Field<&Sections::Off>("Off", {.key = "off", .description = "unmarked"})
                    .Field<&Sections::Nested>("Nested", {.key = "nested", .label = "-"}))

}  // namespace engine::config::testrec

namespace engine::config::parser {
namespace {

using testrec::Configuration;
using testrec::Options;

// Both passes get the same key name and list setting, because the names in the tree depend on
// them. An error from either pass is handed on, so tests can check its text.
template <typename T>
platform::core::Result<std::vector<Flat>> Flats(T& record) {
  auto node = EncodeToNode(Ref(record), "drovane", {.KeyName = "label", .ListAsRecord = true});
  if (!node) return platform::core::Failure(node.error());
  if (auto st = Metadata{.KeyName = "label", .ListAsRecord = true}.Add(Ref(record), &*node); !st) {
    return platform::core::Failure(st.error());
  }
  return EncodeToFlat(Ref(record), &*node, {.Delimiter = ".", .OmitRoot = true, .KeyName = "label"});
}

// Equal names would collapse here with the last one winning, so duplicates have to be looked for
// in the list.
std::map<std::string, std::string> Defaults(const std::vector<Flat>& flats) {
  std::map<std::string, std::string> out;
  for (const Flat& f : flats) out[f.Name] = f.Default;
  return out;
}

TEST(EncoderTest, ValuesAsText) {
  Options opts;
  opts.EntryPoints["Web"].GraceTimeOut = types::Duration(180'000'000'000);
  opts.EntryPoints["Web"].HTTP.Middlewares = {"a", "b"};
  // Indexing creates the entry with default values. It shows that empty lists still get an entry,
  // as Flats leaves SkipEmpty off.
  opts.EntryPoints["empty"];
  opts.Limits.emplace().Weight = 0.1;
  opts.Limits->Small = -3;
  opts.Limits->Codes = {200, 404};
  opts.API.emplace();
  // Neither level is given a setting by hand: the inner section shows "false" because it has
  // children, and the outer one has no entry of its own.
  opts.Metrics.emplace().Prometheus.emplace();
  // Filled on purpose: its absence below is then due to the label and not to an empty section.
  opts.Hidden.emplace().Secret = "s";
  auto flats = Flats(opts);
  ASSERT_TRUE(flats.has_value()) << flats.error().What();
  auto d = Defaults(*flats);
  EXPECT_EQ(d.at("entrypoints.web.gracetimeout"), "180") << "Duration shows whole seconds";
  EXPECT_EQ(d.at("entrypoints.web"), "false") << "a map entry of records";
  EXPECT_EQ(d.at("entrypoints.web.http.middlewares"), "a, b");
  EXPECT_EQ(d.at("entrypoints.empty.http.middlewares"), "");
  EXPECT_EQ(d.at("limits.weight"), "0.100000");
  EXPECT_EQ(d.at("limits.small"), "-3");
  EXPECT_EQ(d.at("limits.codes"), "200, 404");
  EXPECT_EQ(d.at("api"), "false") << "allowEmpty section holding settings";
  EXPECT_EQ(d.at("metrics.prometheus"), "false");
  EXPECT_FALSE(d.contains("metrics")) << "a section without the marker has no entry";
  EXPECT_FALSE(d.contains("log")) << "an absent optional record";
  EXPECT_FALSE(d.contains("hidden")) << "label \"-\"";
  EXPECT_FALSE(d.contains("hidden.secret"));
  // The strict comparison proves both the sort order and that no name occurs twice.
  for (size_t i = 1; i < flats->size(); ++i) EXPECT_LT((*flats)[i - 1].Name, (*flats)[i].Name);
  // The map entry carries the map's description.
  for (const Flat& f : *flats) {
    if (f.Name == "entrypoints.web") {
      EXPECT_EQ(f.Description, "Entry points definition.");
    }
  }
}

// The empty map is skipped, so both sections end up without children. On is kept as "true" by its
// label and Off is dropped. Nested holds a value to show that its type is not even checked.
TEST(EncoderTest, AllowEmptySectionWithoutSettings) {
  testrec::Sections s;
  s.On.emplace();
  s.Off.emplace();
  s.Nested = {{"x"}};
  auto flats = Flats(s);
  ASSERT_TRUE(flats.has_value()) << flats.error().What();
  EXPECT_EQ(*flats, (std::vector<Flat>{{"on", "marked", "true"}}));
}

TEST(EncoderTest, Errors) {
  Configuration cfg;
  auto& lb = cfg.HTTP.emplace().Services["s"].LoadBalancer.emplace();
  // Two servers are the smallest list that can't be written as the single record "server".
  lb.Servers.emplace_back().URL = "a";
  lb.Servers.emplace_back().URL = "b";
  auto flats = Flats(cfg);
  ASSERT_FALSE(flats.has_value());
  EXPECT_EQ(flats.error().What(), "node server has too many slice entries: 2");

  // Built by hand without the metadata pass, so the root has no kind.
  Node unbound{.Name = "drovane", .Children = {Node{.Name = "x"}}};
  auto st = EncodeToFlat(Ref(cfg), &unbound, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "missing node type: drovane");
}

// Each case must fail with exactly the given text. The lambdas capture the shared record by
// reference, so it has to be declared before the table and outlive the loop.
TEST(MetadataFillerTest, Errors) {
  Configuration cfg;
  struct Case {
    std::string name;
    std::function<platform::core::Status()> run;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"root without children",
       [&] {
         // The key is the root name alone, with no segment below it to fill.
         return Decode({{"drovane", "x"}}, Ref(cfg), "drovane");
       },
       "invalid node drovane: no child"},
      {"no element",
       [&] {
         return Decode({{"drovane.http.x", "x"}}, Element{}, "drovane");
       },
       "nil structure"},
      {"filler before the metadata pass",
       [&] {
         // Calls the filler directly on an unbound tree, which Decode would not leave in that
         // state.
         Node root{.Name = "drovane", .Children = {Node{.Name = "http"}}};
         return Filler{}.Fill(Ref(cfg), &root);
       },
       "missing node type: drovane"},
      {"list as record without sub-keys",
       [&] {
         // The value is given to "server" itself, although that name stands for a record and needs
         // a field below it.
         return Decode({{"drovane.http.services.s.loadbalancer.server", "x"}}, Ref(cfg), "drovane");
       },
       "invalid slice: node server"},
      {"list of lists",
       [&] {
         testrec::Sections s;
         return Decode({{"drovane.nested", "x"}}, Ref(s), "drovane");
       },
       "unsupported slice type: [][]string"},
  };
  for (const Case& c : cases) {
    auto st = c.run();
    // Stops at a case that unexpectedly succeeds, since there is no error to read; a wrong text
    // lets the later cases run.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace engine::config::parser
