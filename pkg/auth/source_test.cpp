/*
 * Checks how the authentication records turn into JSON and back, and how a key store and an OIDC
 * provider are built lazily from them. The JSON test compares exact text one way and picks out
 * single members the other way. The other two tests call the same accessor repeatedly, on a record
 * and on its copies, to show that one result is built and then shared.
 */
#include "pkg/auth/source.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/pkg/config/parser/field_json.h"

namespace ombrix::auth {
namespace {

namespace parser = engine::config::parser;
using platform::core::Result;

TEST(AuthSource, JSONForm) {
  Source dir, mix;
  dir.LDAP.emplace().URL = "ldap://127.0.0.1:389";
  mix.JWT.emplace().JWKsURL = "/keys";
  mix.OIDC.emplace().Issuer = "https://idp";
  // An ldap section always carries its pool settings, as an empty object when none is given.
  EXPECT_EQ(parser::MarshalJSON(dir), R"({"ldap":{"url":"ldap://127.0.0.1:389","connPool":{}}})");
  EXPECT_EQ(parser::MarshalJSON(mix), R"({"jwt":{"jwksUrl":"/keys"},"oidc":{"issuer":"https://idp"}})");

  struct Case {
    const char* json;
    std::function<void(const Source&)> check;
  };
  // Each input names few members, so the checks also show that a section left out stays unset.
  const std::vector<Case> cases = {
      {R"({"hmac":{"inline":[{"id":"a","key":"1"},{"id":"a","key":"2"}]}})",
       [](const Source& s) { EXPECT_EQ(s.HMAC->Inline.size(), 2u); }},
      {R"({"oAuthIntrospection":{"url":"http://x","customHeaders":{"X-A":"b"}}})",
       [](const Source& s) { EXPECT_EQ(s.OAuthIntrospection->CustomHeaders.at("X-A"), "b"); }},
      {R"({"ldap":{"connPool":{"size":3,"ttl":"2s"}}})",
       [](const Source& s) {
         EXPECT_EQ(s.LDAP->ConnPool.Size, 3);
         // "2s" decodes to 2'000'000'000, so the duration counts nanoseconds.
         EXPECT_EQ(s.LDAP->ConnPool.TTL, engine::types::Duration(2'000'000'000));
         EXPECT_FALSE(s.HMAC.has_value());
       }},
      {R"({"jwt":{"issuers":["https://a"],"audience":"api","signingSecretBase64Encoded":true}})",
       [](const Source& s) {
         EXPECT_EQ(s.JWT->Issuers, std::vector<std::string>{"https://a"});
         EXPECT_EQ(s.JWT->Audience, "api");
         EXPECT_TRUE(s.JWT->SigningSecretBase64Encoded);
       }},
  };
  for (const auto& c : cases) {
    Source back;
    ASSERT_TRUE(parser::UnmarshalJSON(c.json, back)) << c.json;
    c.check(back);
  }
}

TEST(AuthSource, HMACKeyStore) {
  HMACConfig cfg;
  // The id "k" appears twice on purpose: the later entry wins, so the lookup below gives "second".
  cfg.Inline = {{.ID = "k", .Key = "first"}, {.ID = "other", .Key = "x"}, {.ID = "k", .Key = "second"}};
  auto store = cfg.KeyStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(*(*store)->Get("k"), "second");
  auto missing = (*store)->Get("k\"2");
  ASSERT_FALSE(missing);
  // The message quotes the key with its inner quote escaped.
  EXPECT_EQ(missing.error().What(), R"(unknown key "k\"2")");

  // Copies share the store built once; a fresh record builds its own.
  HMACConfig copy = cfg;
  EXPECT_EQ(copy.KeyStore()->get(), store->get());
  std::vector<std::thread> threads;
  std::vector<const HMACKeyStore*> seen(8);
  HMACConfig fresh;
  fresh.Inline = cfg.Inline;
  // Eight threads race for the first build of the store. Each writes its own slot of `seen`, so
  // the vector needs no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = fresh.KeyStore()->get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  // Equal keys are not enough to share a store: `fresh` was filled by hand, not copied from `cfg`.
  EXPECT_NE(seen[0], store->get());

  HMACConfig none;
  auto empty = none.KeyStore();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What(), "no store is specified");
}

TEST(AuthSource, OIDCProviderKeptAfterTheFirstSuccess) {
  struct provider : OIDCProvider {};
  OIDCConfig cfg;
  cfg.Issuer = "https://idp";
  int calls = 0;
  bool reachable = false;
  auto discover = [&](const std::string& issuer) -> Result<std::shared_ptr<const OIDCProvider>> {
    ++calls;
    EXPECT_EQ(issuer, "https://idp");
    if (!reachable) return platform::core::Failf("connection refused");
    return std::make_shared<provider>();
  };
  auto first = cfg.Provider(discover);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().What(), "unable to create the oidc provider: connection refused");
  // The failure was not kept, so the next call runs discovery again and can succeed.
  reachable = true;
  auto second = cfg.Provider(discover);
  ASSERT_TRUE(second);
  OIDCConfig copy = cfg;
  auto third = copy.Provider(discover);
  EXPECT_EQ(third->get(), second->get());
  // One failed and one successful discovery make 2. The copy's call is answered with the provider
  // already held.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ombrix::auth
