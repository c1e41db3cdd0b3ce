/*
 * Checks cookie names and Set-Cookie text against fixed expected strings. The name tests go
 * through GetName, which reaches both the cleaning of configured names and the hashing of service
 * names, so a change to either one shows up as a different literal.
 */
#include "engine/pkg/server/cookie/cookie.h"

#include <gtest/gtest.h>

namespace engine::server::cookie {
namespace {

TEST(CookieTest, GetName) {
  struct Case {
    const char* desc;
    std::string cookieName;
    std::string backendName;
    std::string want;
  };
  // The service name matters only while the cookie name is empty. Multi-byte input separates the
  // two replacement rules: the three bytes e2 82 ac form one character and give one underscore,
  // whereas ff and fe are invalid and give one each.
  const Case cases[] = {
      {"configured name kept", "sticky", "whoami@file", "sticky"},
      {"empty name derived from the service", "", "whoami@file", "_fa9ba"},
      {"empty service name still hashed", "", "", "_0b6df"},
      {"blank and semicolon replaced", "a b;c", "x@file", "a_b_c"},
      {"two-byte letter is one underscore", "caf\xc3\xa9", "x@file", "caf_"},
      {"three-byte character is one underscore",
       "a\xe2\x82\xac"
       "b",
       "x@file", "a_b"},
      {"invalid UTF-8 byte is one underscore each",
       "a\xff\xfe"
       "b",
       "x@file", "a__b"},
      {"all allowed punctuation kept", "!#$%&'*+-.^_`|~", "x@file", "!#$%&'*+-.^_`|~"},
      {"separators replaced", "a=b,c\"d/e@f", "x@file", "a_b_c_d_e_f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetName(c.cookieName, c.backendName), c.want) << c.desc;
  }
}

TEST(CookieTest, GeneratedNameIsStableAndShort) {
  std::string a = GenerateName("svc@docker");
  EXPECT_EQ(a, GenerateName("svc@docker"));
  // The provider suffix is part of the hashed text, so equal service names from different
  // providers get different cookies.
  EXPECT_NE(a, GenerateName("svc@file"));
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0], '_');
  for (char c : a.substr(1)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

TEST(CookieTest, SetCookieText) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // Path=/ appears in each expected text because it is the field's default. The URL value stays
  // unquoted, as colons and slashes do not call for quotes; the blank in the last case does.
  const Case cases[] = {
      {{.name = "n", .value = "v"}, "n=v; Path=/"},
      {{.name = "n", .value = "http://127.0.0.1:80", .httpOnly = true, .secure = true},
       "n=http://127.0.0.1:80; Path=/; HttpOnly; Secure"},
      {{.name = "n", .value = "v", .sameSite = SameSite::kLax}, "n=v; Path=/; SameSite=Lax"},
      {{.name = "n", .value = "v", .sameSite = SameSite::kStrict}, "n=v; Path=/; SameSite=Strict"},
      {{.name = "n", .value = "v", .sameSite = SameSite::kNone}, "n=v; Path=/; SameSite=None"},
      {{.name = "n", .value = "a b"}, "n=\"a b\"; Path=/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cookie.String(), c.want);
}

}  // namespace
}  // namespace engine::server::cookie
