/*
 * Checks flag parsing on its own and then decoding into a small option record. The Parse tests
 * compare the whole key map or the exact error text, so both the spelling of keys and the stopping
 * point are pinned down. The Decode tests look at the filled record, including defaults that no
 * flag mentioned.
 */
#include "engine/pkg/config/flag/flag.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::flag {
namespace {

using Values = std::map<std::string, std::string>;
using testrec::Options;

// `want` is the complete map, so a flag read past the stopping point fails the case as surely as a
// missing one.
struct ParseCase {
  std::string name;
  std::vector<std::string> args;
  Values want;
};

// Keys keep the letter case as typed, while the kind lookup ignores it: "--entrypoints" and
// "--entryPoints" give different keys. A flag that needs a value takes the next argument even when
// it begins with a dash.
TEST(FlagParseTest, Grammar) {
  const std::vector<ParseCase> cases = {
      {"optional record bare", {"--api"}, {{"drovane.api", "true"}}},
      {"one dash", {"-api"}, {{"drovane.api", "true"}}},
      {"bare boolean", {"--api.insecure"}, {{"drovane.api.insecure", "true"}}},
      {"value after =", {"--entryPoints.web.address=:80"}, {{"drovane.entryPoints.web.address", ":80"}}},
      {"value as next argument", {"--entrypoints.web.address", ":80"}, {{"drovane.entrypoints.web.address", ":80"}}},
      {"value may begin with a dash", {"--log.level", "-x"}, {{"drovane.log.level", "-x"}}},
      {"bare boolean ends parsing at its following word",
       {"--api.insecure", "false", "--log.level=x"},
       {{"drovane.api.insecure", "true"}}},
      {"positional argument stops parsing", {"--a=1", "positional", "--b=2"}, {{"drovane.a", "1"}}},
      {"double dash stops parsing", {"--a=1", "--", "--b=2"}, {{"drovane.a", "1"}}},
      {"list flags accumulate",
       {"--entrypoints.web.http.middlewares", "a", "--entrypoints.web.http.middlewares=b"},
       {{"drovane.entrypoints.web.http.middlewares", "a,b"}}},
      {"other flags keep the last value", {"--log.level=INFO", "--LOG.LEVEL=DEBUG"}, {{"drovane.log.level", "DEBUG"}}},
      {"empty value", {"--x="}, {{"drovane.x", ""}}},
      {"allowEmpty section under a map-free path", {"--metrics.prometheus"}, {{"drovane.metrics.prometheus", "true"}}},
  };
  for (const ParseCase& c : cases) {
    // Parse uses only the record's type, to build the flag table; the values come back in the map.
    Options opts;
    auto values = Parse(c.args, parser::Ref(opts));
    ASSERT_TRUE(values.has_value()) << c.name << ": " << values.error().What();
    EXPECT_EQ(*values, c.want) << c.name;
  }
}

// The dashes are stripped before the name is checked: "---x" leaves "-x", and "--=x" leaves "=x".
// Syntax errors echo the argument as typed, while a missing value is reported with one dash.
TEST(FlagParseTest, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--log.level"}, "flag needs an argument: -log.level"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, want] : cases) {
    Options opts;
    auto values = Parse(args, parser::Ref(opts));
    ASSERT_FALSE(values.has_value()) << want;
    EXPECT_EQ(values.error().What(), want);
  }
}

TEST(FlagDecodeTest, IntoOptionRecord) {
  Options opts;
  // The bare "--api" must not swallow the flag after it. Both spellings of entryPoints have to
  // land in the same "web" entry.
  ASSERT_TRUE(Decode({"--api", "--entryPoints.web.address=:80", "--entrypoints.web.graceTimeOut", "5",
                      "--entrypoints.web.http.middlewares", "a", "--entrypoints.web.http.middlewares", "b",
                      "--log.level=DEBUG", "--metrics.prometheus"},
                     parser::Ref(opts)));
  ASSERT_TRUE(opts.API.has_value());
  EXPECT_TRUE(opts.API->Dashboard) << "created with its defaults";
  const auto& web = opts.EntryPoints.at("web");
  EXPECT_EQ(web.Address, ":80");
  // A number without a unit counts as seconds: "5" becomes 5,000,000,000 ns.
  EXPECT_EQ(web.GraceTimeOut.Nanoseconds(), 5'000'000'000);
  // The two flags reach the decoder as one value, "a,b".
  EXPECT_EQ(web.HTTP.Middlewares.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opts.Common.Log->Level, "DEBUG");
  ASSERT_TRUE(opts.Metrics->Prometheus.has_value());
  EXPECT_EQ(opts.Metrics->Prometheus->EntryPoint, "drovane");
}

// "apii" is not in the flag table, so it is not known to stand bare and takes "--log.level=x" as
// its value. The mistake surfaces only in decoding, as an unknown field.
TEST(FlagDecodeTest, MisspelledBareFlagTakesTheNextArgument) {
  Options opts;
  auto st = Decode({"--apii", "--log.level=x"}, parser::Ref(opts));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "field not found, node: apii");
}

}  // namespace
}  // namespace engine::config::flag
