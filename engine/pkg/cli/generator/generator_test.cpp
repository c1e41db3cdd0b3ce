#include "engine/pkg/cli/generator/generator.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::testrec {

// A record that contains itself.
struct Tree {
  std::string Name;
  types::Box<Tree> Child;
  void SetDefaults() { Name = "leaf"; }
};
OMBRIX_DESCRIBE(Tree, "test.Tree",
                .Field<&Tree::Name>("Name", {.key = "name"}).Field<&Tree::Child>("Child", {.key = "child"}))

struct Forest {
  std::optional<Tree> Root;
  Map<Tree> Named;
};
OMBRIX_DESCRIBE(Forest, "test.Forest",
                .Field<&Forest::Root>("Root", {.key = "root"}).Field<&Forest::Named>("Named", {.key = "named"}))

}  // namespace engine::config::testrec

namespace engine::cli::generator {
namespace {

using config::parser::Ref;
using config::testrec::Options;

TEST(GeneratorTest, FillsEverySection) {
  Options opts;
  opts.API.emplace();
  opts.API->Insecure = true;
  opts.API->Dashboard = false;
  opts.EntryPoints["web"].Address = ":80";
  opts.TLS.emplace().Domains = {config::testrec::Domain{.Main = "a", .SANs = {}},
                                config::testrec::Domain{.Main = "b", .SANs = {}}};
  opts.Limits.emplace().Codes = {1, 2};
  Generate(Ref(opts));

  // Optional sections exist with their defaults, which overwrite a present record's values.
  ASSERT_TRUE(opts.API.has_value());
  EXPECT_TRUE(opts.API->Dashboard);
  EXPECT_TRUE(opts.API->Insecure) << "fields SetDefaults does not touch stay";
  ASSERT_TRUE(opts.Common.Log.has_value());
  EXPECT_EQ(opts.Common.Log->Level, "ERROR");
  ASSERT_TRUE(opts.Metrics && opts.Metrics->Prometheus);
  EXPECT_EQ(opts.Metrics->Prometheus->EntryPoint, "drovane");
  // Maps get an example entry "<name>" with defaults; other entries stay.
  ASSERT_EQ(opts.EntryPoints.size(), 2u);
  EXPECT_EQ(opts.EntryPoints.at("<name>").GraceTimeOut.Nanoseconds(), 10'000'000'000);
  EXPECT_EQ(opts.EntryPoints.at("web").Address, ":80");
  // A list of records becomes exactly one example element.
  ASSERT_EQ(opts.TLS->Domains.size(), 1u);
  EXPECT_EQ(opts.TLS->Domains[0].Main, "");
  // Other lists: an empty one becomes present, a filled one stays.
  EXPECT_FALSE(opts.TLS->Domains[0].SANs.IsNil());
  EXPECT_EQ(opts.Limits->Codes.Items(), (std::vector<int64_t>{1, 2}));
  // Fields hidden from help are not filled.
  EXPECT_FALSE(opts.Hidden.has_value());
}

TEST(GeneratorTest, RecordContainingItselfEnds) {
  config::testrec::Forest forest;
  Generate(Ref(forest));
  ASSERT_TRUE(forest.Root.has_value());
  EXPECT_EQ(forest.Root->Name, "leaf");
  EXPECT_FALSE(forest.Root->Child.has_value());
  EXPECT_EQ(forest.Named.at("<name>").Name, "leaf");
}

}  // namespace
}  // namespace engine::cli::generator
