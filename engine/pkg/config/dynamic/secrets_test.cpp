#include "engine/pkg/config/dynamic/secrets.h"

#include <gtest/gtest.h>

#include "engine/pkg/config/parser/field_json.h"

namespace engine::config::dynamic {
namespace {

// Each configuration carries one secret; its masked JSON form must not show it, and must show
// what stands in its place.
TEST(MaskSecretsTest, EverySecretIsMasked) {
  struct Case {
    std::string name;
    std::string json;
    std::string secret;
    std::string masked;  // a piece of the masked JSON
  } cases[] = {
      {"basic auth users",
       R"({"http":{"middlewares":{"m":{"basicAuth":{"users":["bob:$apr1$H6uskkkW$IgXLP6ewTrSuBkTrqE8wj/"]}}}}})",
       "H6uskkkW", R"({"basicAuth":{"users":["xxxx"]})"},
      {"digest auth users", R"({"http":{"middlewares":{"m":{"digestAuth":{"users":["bob:realm:2b0b8f2f3c6e1b0a"]}}}}})",
       "2b0b8f2f3c6e1b0a", R"({"digestAuth":{"users":["xxxx"]})"},
      {"forward auth client key",
       R"({"http":{"middlewares":{"m":{"forwardAuth":{"address":"https://auth",
        "tls":{"cert":"cert.pem","key":"-----BEGIN PRIVATE KEY-----abc"}}}}}})",
       "PRIVATE KEY", R"("key":"xxxx")"},
      {"forward auth address password",
       R"({"http":{"middlewares":{"m":{"forwardAuth":{"address":"https://svc:hunter2@auth/check"}}}}})", "hunter2",
       R"("address":"https://svc:xxxx@auth/check")"},
      {"custom request header",
       R"({"http":{"middlewares":{"m":{"headers":{"customRequestHeaders":{"X-Api-Key":"k-123"}}}}}})", "k-123",
       R"({"X-Api-Key":"xxxx"})"},
      {"custom response header",
       R"({"http":{"middlewares":{"m":{"headers":{"customResponseHeaders":{"Set-Cookie":"sid=42"}}}}}})", "sid=42",
       R"({"Set-Cookie":"xxxx"})"},
      {"session secret",
       R"({"http":{"middlewares":{"m":{"plugin":{"oidcAuth":{"session":{"secret":"s3cr3t-value"}}}}}}})",
       "s3cr3t-value", R"("secret":"xxxx")"},
      {"server URL password",
       R"({"http":{"services":{"s":{"loadBalancer":{"servers":[{"url":"http://u:pw-99@10.0.0.1:80/"}]}}}}})", "pw-99",
       R"("url":"http://u:xxxx@10.0.0.1:80/")"},
      {"health check header",
       R"({"http":{"services":{"s":{"loadBalancer":{"servers":[{"url":"http://10.0.0.1"}],
        "healthCheck":{"path":"/h","headers":{"Authorization":"Bearer tok-7"}}}}}}})",
       "tok-7", R"({"Authorization":"xxxx"})"},
      {"certificate and key", R"({"tls":{"certificates":[{"certFile":"CERTDATA","keyFile":"KEYDATA"}]}})", "KEYDATA",
       R"({"tls":{}})"},
      {"default certificate of a store",
       R"({"tls":{"stores":{"default":{"defaultCertificate":{"certFile":"C","keyFile":"KEYDATA"}}}}})", "KEYDATA",
       R"({"tls":{"stores":{"default":{}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration conf;
    auto st = parser::UnmarshalJSON(c.json, conf);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    ASSERT_NE(parser::MarshalJSON(conf).find(c.secret), std::string::npos) << "the case carries no secret";
    MaskSecrets(conf);
    const std::string dumped = parser::MarshalJSON(conf);
    EXPECT_EQ(dumped.find(c.secret), std::string::npos) << dumped;
    EXPECT_NE(dumped.find(c.masked), std::string::npos) << dumped;
  }
}

TEST(MaskSecretsTest, URLPassword) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://u:p@h:80/x?q=a@b", "http://u:xxxx@h:80/x?q=a@b"},
      {"http://u@h/", "http://u@h/"},        // no password
      {"http://h/p:q@r", "http://h/p:q@r"},  // "@" and ":" in the path only
      {"http://a:b:c@h", "http://a:xxxx@h"},
      {"no scheme:p@h", "no scheme:p@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURLPassword(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace engine::config::dynamic
