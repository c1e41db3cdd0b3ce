/*
 * Checks the secret formats against fixed hashes, hashes made on the spot by the system's crypt
 * library, and malformed input. The fixed ones tie MD5Crypt to the result of another tool, so a
 * mistake shared by hashing and checking still shows.
 */
#include "lib/auth/secret.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>

#include "lib/auth/digest_util.h"

namespace lib::auth {
namespace {

// Made with `openssl passwd -apr1 -salt saltsalt password` and `openssl passwd -1 ...`.
constexpr const char* kApr1 = "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/";
constexpr const char* kMd5 = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";

// Makes a setting for "$2b$" at cost 4, the lowest bcrypt allows, and puts `prefix` over its first
// 4 characters; `prefix` must therefore be a 4-character bcrypt mark too.
std::string Bcrypt(const std::string& prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  std::string s(setting);
  s.replace(0, 4, prefix);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), s.c_str(), data.get());
  EXPECT_NE(out, nullptr);
  return out;
}

TEST(CheckSecret, Forms) {
  struct Case {
    const char* name;
    std::string secret;
    const char* password;
    bool want;
  };
  // The raw 20-byte digest of "password"; the explicit length makes the string independent of
  // which bytes it holds.
  std::string sha = "{SHA}" + Base64Encode(std::string("\x5b\xaa\x61\xe4\xc9\xb9\x3f\x3f\x06\x82"
                                                       "\x25\x0b\x6c\xf8\x33\x1b\x7e\xe6\x8f\xd8",
                                                       20));
  std::vector<Case> cases = {
      {"apr1", kApr1, "password", true},
      {"apr1 wrong password", kApr1, "Password", false},
      {"md5 magic 1", kMd5, "password", true},
      {"three parts", "$apr1$saltsalt", "password", false},
      {"five parts", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/$x", "password", false},
      {"plain text never matches", "password", "password", false},
      {"empty secret", "", "", false},
      {"sha", sha, "password", true},
      {"sha wrong", sha, "passwore", false},
      {"sha truncated", sha.substr(0, 10), "password", false},
  };
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    std::string hash = Bcrypt(prefix, "secret");
    cases.push_back({prefix, hash, "secret", true});
    // Only the case of one letter differs, and bcrypt has to refuse it.
    cases.push_back({prefix, hash, "secreT", false});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSecret(c.password, c.secret), c.want) << c.name << " " << c.secret;
  }
}

TEST(CheckSecret, BcryptPrefix2xGoesToBcrypt) {
  // $2x$ is the compatibility form for the old sign-extension bug; for an ASCII password it
  // hashes like $2a$, so a $2a$ hash relabelled $2x$ must still be checked by bcrypt.
  std::string hash = Bcrypt("$2x$", "secret");
  EXPECT_TRUE(CheckSecret("secret", hash)) << hash;
  EXPECT_FALSE(CheckSecret("other", hash));
}

TEST(MD5Crypt, MatchesStandardAndUsesWholeSalt) {
  EXPECT_EQ(MD5Crypt("password", "saltsalt", "$apr1$"), kApr1);
  EXPECT_EQ(MD5Crypt("password", "saltsalt", "$1$"), kMd5);
  // The system's crypt cuts the salt at 8 characters; ours uses all of it.
  std::string long_salt = MD5Crypt("password", "saltsaltXYZ", "$1$");
  EXPECT_TRUE(long_salt.starts_with("$1$saltsaltXYZ$")) << long_salt;
  // Compares just the hashes: "$1$saltsaltXYZ$" is 3 + 11 + 1 = 15 characters, "$1$saltsalt$" is
  // 12. They must differ, as the three extra salt characters were hashed.
  EXPECT_NE(long_salt.substr(15), std::string(kMd5).substr(12));
  // The checker takes the salt up to the next "$", so the long one is read back whole.
  EXPECT_TRUE(CheckSecret("password", long_salt));
  EXPECT_EQ(std::string(kMd5).size() - 12, 22u);
}

TEST(ConstantTimeEqual, Basics) {
  // Two empty texts are equal; texts of unequal length are not, even with a common start.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

}  // namespace
}  // namespace lib::auth
