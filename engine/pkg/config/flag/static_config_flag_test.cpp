// Command-line flags as an operator types them, decoded into the static configuration.
#include <gtest/gtest.h>

#include "engine/pkg/config/flag/flag.h"
#include "engine/pkg/config/static/static_config.h"

namespace engine::config::flag {
namespace {

using namespace std::chrono_literals;

// Mixes the ways of giving a flag: value after "=", value as the next argument, and bare. The
// middlewares flag uses the first two forms in turn, and both must add to the same list.
TEST(StaticConfigurationFlagTest, DecodesIntoTheRecords) {
  static_::Configuration c;
  auto st = Decode({"--entryPoints.web.address=:8080", "--entrypoints.web.http.middlewares=a@file",
                    "--entrypoints.web.http.middlewares", "b@file", "--api", "--providers.docker",
                    "--providers.providersThrottleDuration=5s", "--log.level=INFO",
                    "--metrics.prometheus.buckets=0.1,0.3", "--ping"},
                   parser::Ref(c));
  ASSERT_TRUE(st) << st.error().What();
  const auto& web = c.EntryPoints.at("web");
  EXPECT_EQ(web.Address, ":8080");
  EXPECT_EQ(web.HTTP.Middlewares.Items(), (std::vector<std::string>{"a@file", "b@file"})) << "list flags accumulate";
  // Only an address and middlewares were given for "web", so these nested sections can come only
  // from defaults.
  ASSERT_TRUE(web.Transport && web.Transport->LifeCycle);
  EXPECT_EQ(web.Transport->LifeCycle->GraceTimeOut, types::Duration(10s)) << "entry point defaults";
  ASSERT_TRUE(c.API);
  EXPECT_TRUE(c.API->Dashboard) << "a bare optional section is on, with its defaults";
  // The bare flag is followed by another, which must be read as a flag and not as its value.
  ASSERT_TRUE(c.Providers && c.Providers->Docker);
  EXPECT_EQ(c.Providers->ProvidersThrottleDuration, types::Duration(5s));
  EXPECT_EQ(c.Log->Level, "INFO");
  // One flag can carry a whole list: "0.1,0.3" is split at the comma and each part read as a
  // number.
  EXPECT_EQ(c.Metrics->Prometheus->Buckets.Items(), (std::vector<double>{0.1, 0.3}));
  // "--ping" comes last, so it would fail for lack of an argument if it could not stand bare.
  EXPECT_TRUE(c.Ping);
}

// These arguments are well-formed flags, so parsing accepts them; the failure comes from decoding,
// for an unknown field, a bad duration and a bad boolean.
TEST(StaticConfigurationFlagTest, Errors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--entryPoints.web.adress=:80"}, "adress"},
      {{"--providers.providersThrottleDuration=often"}, "often"},
      {{"--api.insecure=perhaps"}, "perhaps"},
  };
  for (const auto& [args, names] : cases) {
    static_::Configuration c;
    auto st = Decode(args, parser::Ref(c));
    ASSERT_FALSE(st) << args[0];
    // Only the offending word is looked for, which leaves the rest of the message free to change.
    EXPECT_NE(st.error().What().find(names), std::string::npos) << st.error().What();
  }
}

}  // namespace
}  // namespace engine::config::flag
