#include "engine/pkg/config/env/env.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/records_testing.h"

namespace engine::config::env {
namespace {

using testrec::Options;

TEST(EnvDecodeTest, IntoOptionRecord) {
  Options ok;
  auto st = Decode({"OMBRIX_LOG_LEVEL=DEBUG", "PATH=/bin", "OMBRIX_API=true", "OMBRIX_ENTRYPOINTS_WEB_ADDRESS=:80",
                    "OMBRIX_ENTRYPOINTS_WEB_HTTP_MIDDLEWARES=a,b", "ombrix_global_checknewversion=true"},
                   "OMBRIX_", parser::Ref(ok));
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(ok.Common.Log->Level, "DEBUG");
  ASSERT_TRUE(ok.API.has_value());
  EXPECT_TRUE(ok.API->Dashboard);
  EXPECT_EQ(ok.EntryPoints.at("web").Address, ":80");
  EXPECT_EQ(ok.EntryPoints.at("web").HTTP.Middlewares.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ok.Global->CheckNewVersion) << "names are upper-cased before the prefix test";
}

TEST(EnvDecodeTest, Errors) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"OMBRIX_", "OMBRIX_LOGGING=x", "field not found, node: logging"},
      {"OMBRIX_", "OMBRIX_=x", "invalid element: ombrix."},
      {"OMBRIX_", "OMBRIX__X=1", "invalid element: ombrix..x"},
      {"OMBRIX_NODE_", "OMBRIX_NODE_LOG_LEVEL=x", "invalid label root ombrix"},
      // A value keeps everything after the first "=".
      {"OMBRIX_", "OMBRIX_LIMITS_RATIO=a=b", "parsing \"a=b\" for ratio: invalid syntax"},
      {"ombrix", "X=1",
       "invalid prefix \"ombrix\", the prefix pattern must match the following pattern: "
       "[a-zA-Z0-9]+_"},
      {"_", "X=1", "invalid prefix \"_\", the prefix pattern must match the following pattern: [a-zA-Z0-9]+_"},
  };
  for (const auto& [prefix, entry, want] : cases) {
    Options opts;
    auto st = Decode({entry}, prefix, parser::Ref(opts));
    ASSERT_FALSE(st.has_value()) << entry;
    EXPECT_EQ(st.error().What(), want);
  }
  Options opts;
  EXPECT_TRUE(Decode({"X=1"}, "A-B_", parser::Ref(opts)).has_value()) << "A-B_ passes the check";
}

TEST(EnvFindTest, PrefixedVariables) {
  const std::vector<std::string> env = {"OMBRIX_LOG_LEVEL=DEBUG",
                                        "ombrix_log_level=debug",
                                        "OMBRIX_LOGGING=x",
                                        "OMBRIX_=x",
                                        "OMBRIX__X=1",
                                        "OMBRIX_API=true",
                                        "HOME=/root"};
  Options opts;
  // Log comes from the embedded record, at the top level.
  EXPECT_EQ(FindPrefixedEnvVars(env, "OMBRIX_", parser::Ref(opts)),
            (std::vector<std::string>{"OMBRIX_LOG_LEVEL=DEBUG", "OMBRIX_LOGGING=x", "OMBRIX_API=true"}));
  EXPECT_TRUE(FindPrefixedEnvVars(env, "OMBRIX_", {}).empty());
}

}  // namespace
}  // namespace engine::config::env
