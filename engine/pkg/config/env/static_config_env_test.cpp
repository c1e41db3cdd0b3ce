// Environment variables with the program's prefix, decoded into the static configuration.
#include <gtest/gtest.h>

#include "engine/pkg/config/env/env.h"
#include "engine/pkg/config/static/static_config.h"

namespace engine::config::env {
namespace {

TEST(StaticConfigurationEnvTest, DecodesPrefixedVariablesOnly) {
  static_::Configuration c;
  auto st =
      Decode({"OMBRIX_ENTRYPOINTS_WEB_ADDRESS=:8080", "OMBRIX_ENTRYPOINTS_WEB_PROXYPROTOCOL_TRUSTEDIPS=127.0.0.1,::1",
              "OMBRIX_API_INSECURE=true", "OMBRIX_ACCESSLOG=true", "HOME=/root", "OMBRIXX_LOG_LEVEL=x"},
             "OMBRIX_", parser::Ref(c));
  ASSERT_TRUE(st) << st.error().What();
  const auto& web = c.EntryPoints.at("web");
  EXPECT_EQ(web.Address, ":8080");
  ASSERT_TRUE(web.ProxyProtocol);
  EXPECT_EQ(web.ProxyProtocol->TrustedIPs.Items(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_TRUE(c.API);
  EXPECT_TRUE(c.API->Insecure);
  ASSERT_TRUE(c.AccessLog);
  EXPECT_EQ(c.AccessLog->Format, "common") << "a section set to true gets its defaults";
  EXPECT_FALSE(c.Log) << "other prefixes are not ours";
}

TEST(StaticConfigurationEnvTest, UnknownKeyIsNamed) {
  static_::Configuration c;
  auto st = Decode({"OMBRIX_ENTRYPOINTS_WEB_ADRESS=:80"}, "OMBRIX_", parser::Ref(c));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("adress"), std::string::npos) << st.error().What();
}

}  // namespace
}  // namespace engine::config::env
