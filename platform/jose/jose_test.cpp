/*
 * Checks the JSON reader, the unpadded URL-safe base64 coder, compact tokens and key sets. RSA and
 * EC keys are generated afresh on each run, and the helpers in keys_testing.h turn them into
 * tokens, JWKs and PEM text that then go through the parsing and verifying calls. Signing and
 * verifying are thus checked against each other, not against stored vectors. Each test pairs input
 * that must be accepted with altered or malformed input that must be refused.
 */
#include "platform/jose/jose.h"

#include <gtest/gtest.h>

#include "platform/jose/keys_testing.h"
#include "platform/jose/rawjson.h"

namespace platform::jose {
namespace {

TEST(RawJSON, NumbersKeepTheirText) {
  auto v =
      rawjson::Parse(R"({"big": 123456789012345678901234, "f": 1.0, "e": -2E+3, "s": "a\u00e9\ud83d\ude00", "n": null,
                              "l": [true, false], "dup": 1, "dup": 2})");
  ASSERT_TRUE(v) << v.error().What();
  // These 24 digits exceed 64 bits and a double would round them, so an exact match shows that no
  // numeric conversion took place.
  EXPECT_EQ(v->Find("big")->text, "123456789012345678901234");
  EXPECT_EQ(v->Find("f")->text, "1.0");
  EXPECT_EQ(v->Find("e")->text, "-2E+3");
  EXPECT_EQ(v->Find("s")->text, "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(v->Find("n")->kind, rawjson::Kind::kNull);
  EXPECT_EQ(v->Find("l")->array.size(), 2u);
  EXPECT_EQ(v->Find("dup")->text, "2");
  EXPECT_EQ(rawjson::Serialize(*v->Find("l")), "[true,false]");

  // "01" fails because a leading zero ends the number and leaves the 1 behind it; "1." and "-"
  // fail for want of a digit.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\x01\"", "tru", "{} x", "-"}) {
    EXPECT_FALSE(rawjson::Parse(bad)) << bad;
  }
  EXPECT_TRUE(rawjson::ParseFirst("{\"a\":1} trailing"));
  // The brackets balance, so it is the depth limit of 256 that refuses this text.
  std::string deep(1000, '[');
  EXPECT_FALSE(rawjson::Parse(deep + std::string(1000, ']')));
}

TEST(Base64URL, RoundTripAndStrictness) {
  // The explicit length keeps the final zero byte, which would otherwise end the string early.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00", 3)}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The two bytes split into 62, 63 and 60, which brings out both characters that differ from the
  // standard alphabet.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("YQ=="));  // padding
  EXPECT_FALSE(Base64URLDecode("a+b/"));  // standard alphabet
  // 'R' is 17, binary 010001: the byte takes the top two bits and the other four must be zero, as
  // they are in 'Q' (16).
  EXPECT_FALSE(Base64URLDecode("YR"));    // non-zero spare bits
  EXPECT_FALSE(Base64URLDecode("Y"));
}

TEST(JWS, SignAndVerifyEveryAlgorithm) {
  Key rsa = testing::NewRSA();
  Key p256 = testing::NewEC("P-256"), p384 = testing::NewEC("P-384"), p521 = testing::NewEC("P-521");
  Key secret = Key::Symmetric("s3cret");
  struct Case {
    const char* alg;
    Key key;
  };
  const std::vector<Case> cases = {{"HS256", secret}, {"HS384", secret}, {"HS512", secret}, {"RS256", rsa},
                                   {"RS384", rsa},    {"RS512", rsa},    {"PS256", rsa},    {"PS384", rsa},
                                   {"PS512", rsa},    {"ES256", p256},   {"ES384", p384},   {"ES512", p521}};
  for (const auto& c : cases) {
    std::string token = testing::SignToken(c.alg, c.key, "", R"({"sub":"x"})");
    auto parsed = ParseCompact(token);
    ASSERT_TRUE(parsed) << c.alg;
    EXPECT_EQ(parsed->alg, c.alg);
    // Verification works with the public half alone.
    Key verify = c.key;
    if (c.key.GetType() != Key::Type::kSymmetric) {
      // The PEM round trip leaves the private part behind; a symmetric key has no public half and
      // is used as it is.
      auto pem = DecodePEM(testing::PublicPEM(c.key));
      ASSERT_TRUE(pem);
      auto pub = ParsePKIXPublicKey(pem->bytes);
      ASSERT_TRUE(pub);
      verify = *pub;
    }
    EXPECT_TRUE(Verify(c.alg, verify, parsed->signingInput, parsed->signature)) << c.alg;
    std::string tampered = parsed->signature;
    // One flipped bit keeps the length right, so a length check alone could not refuse it.
    tampered[tampered.size() / 2] ^= 1;
    auto bad = Verify(c.alg, verify, parsed->signingInput, tampered);
    ASSERT_FALSE(bad) << c.alg;
    EXPECT_EQ(bad.error().What(), "signature is invalid");
    EXPECT_FALSE(Verify(c.alg, verify, parsed->signingInput + "x", parsed->signature)) << c.alg;
  }
  // A key of the wrong kind, or an EC key of another curve, never verifies.
  std::string es = testing::SignToken("ES256", p256, "", "{}");
  auto parsed = ParseCompact(es);
  for (const Key* k : {&rsa, &secret, &p384}) {
    // The message tells a refused key apart from a failed signature check, which reports
    // "signature is invalid".
    auto st = Verify("ES256", *k, parsed->signingInput, parsed->signature);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "key is of invalid type");
  }
  EXPECT_FALSE(Verify("none", secret, parsed->signingInput, ""));
}

TEST(JWS, ParseCompactRefusesMalformedTokens) {
  std::string good = testing::SignToken("HS256", Key::Symmetric("k"), "", R"({"n": 10000000000000000000001})");
  auto parsed = ParseCompact(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->claims.Find("n")->text, "10000000000000000000001");
  // "e30" is the encoding of "{}", so the last two cases fail only for a header or claims that are
  // no object.
  for (std::string bad : {std::string("a.b"), std::string("a.b.c.d"), std::string("!!.e30.xx"),
                          Base64URLEncode("[]") + ".e30.", "e30." + Base64URLEncode("\"s\"") + "."}) {
    EXPECT_FALSE(ParseCompact(bad)) << bad;
  }
}

TEST(JWK, SetsAndKeys) {
  Key rsa = testing::NewRSA(), ec = testing::NewEC();
  std::string set = R"({"keys":[)" + testing::PublicJWK(rsa, "r") + "," + testing::PublicJWK(ec, "e") +
                    R"(,{"kty":"OKP","crv":"Ed25519","x":"abc","kid":"skip"},{"kty":"oct","k":"c2VjcmV0","kid":"h"},)" +
                    testing::PublicJWK(ec, "e") + "]}";
  auto parsed = ParseJWKSet(set);
  ASSERT_TRUE(parsed) << parsed.error().What();
  // Five entries go in and four come out: the OKP key is left out without failing the set, and the
  // repeated "e" is kept.
  ASSERT_EQ(parsed->keys.size(), 4u);
  EXPECT_EQ(parsed->Find("r")->key.GetType(), Key::Type::kRSA);
  EXPECT_EQ(parsed->Find("e"), &parsed->keys[1]);  // the first of two with one id
  EXPECT_EQ(parsed->Find("h")->key.Secret(), "secret");
  EXPECT_EQ(parsed->Find("skip"), nullptr);
  EXPECT_EQ(parsed->Find("R"), nullptr);

  // Unlike an unsupported key type, a broken RSA or EC entry, or one without "kty", fails the
  // whole set.
  for (const char* bad : {R"([])", R"({"keys":{}})", R"({"keys":[{"kty":"RSA","n":"AQAB"}]})",
                          R"({"keys":[{"kty":"EC","crv":"P-256","x":"AA","y":"AA"}]})", R"({"keys":[{"n":"x"}]})"}) {
    EXPECT_FALSE(ParseJWKSet(bad)) << bad;
  }
  EXPECT_FALSE(DecodePEM("not a pem"));
  EXPECT_FALSE(ParsePKIXPublicKey("garbage"));
}

}  // namespace
}  // namespace platform::jose
