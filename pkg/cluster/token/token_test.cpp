/*
 * Checks the token text format, the refusals of Parse and the call order of Fetch. The token tests
 * take their texts from Bytes on a Sample token or, for hand-written bodies, from WithDigest.
 * Error texts are compared in full, so a reworded message fails here. The Fetch tests pass one
 * FakeCluster as both interfaces and read the order of calls from its log.
 */
#include "pkg/cluster/token/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/core/encoding.h"

namespace ombrix::cluster::token {
namespace {

using platform::core::HexDecode;
using platform::core::HexEncode;

// The colons in the default key prove that splitting ends at the second colon of the body.
Token Sample(Role role, std::string key = "key:with:colons") {
  return Token{.ClusterToken = "o1.m.abc.def", .UnlockKey = std::move(key), .Role = role};
}

TEST(TokenTest, RoundTripsForItsOwnRoleOnly) {
  struct Case {
    std::string name;
    Token token;
  };
  // The binary key passes its length of 4 explicitly, because a plain C string would end at the
  // leading zero byte. Its colon and line end must come back unchanged too.
  const Case cases[] = {
      {"controller", Sample(Role::kController)},
      {"proxy", Sample(Role::kProxy)},
      {"empty unlock key", Sample(Role::kProxy, "")},
      {"binary unlock key", Sample(Role::kController, std::string("\0\xff:\n", 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.token.Bytes();
    auto back = Parse(text, c.token.Role);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, c.token);
    // The role message names the expected role, not the token's.
    Role other = c.token.Role == Role::kController ? Role::kProxy : Role::kController;
    auto wrong = Parse(text, other);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().What(), fmt::format("the given token cannot be used for role \"{}\"", String(other)));
  }
}

TEST(TokenTest, TextIsHexOfBodyAndDigest) {
  std::string text = Sample(Role::kProxy, "").Bytes();
  auto raw = HexDecode(text);
  ASSERT_TRUE(raw);
  // The body has 16 base64 characters plus the three of ":1:", so 19 bytes; with the 16-byte
  // digest that makes 35 bytes and 70 hex digits.
  EXPECT_EQ(text.size(), 2 * raw->size());
  EXPECT_EQ(text, HexEncode(*raw));  // lower case, nothing around it
  EXPECT_EQ(raw->substr(0, raw->size() - 16), "bzEubS5hYmMuZGVm:1:");
}

TEST(TokenTest, UpperCaseHexParses) {
  std::string text = Sample(Role::kController).Bytes();
  // The cast matters because toupper is undefined for negative char values. The digest covers the
  // decoded bytes, so the case of the hex digits does not affect it.
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto back = Parse(text, Role::kController);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, Sample(Role::kController));
}

// A text with a valid digest around any body.
std::string WithDigest(std::string_view body) {
  // Computes the digest apart from the code under test, so that a malformed body gets past the
  // digest check and reaches the errors of Unmarshal and the role comparison.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), md, &len, EVP_md5(), nullptr);
  return HexEncode(std::string(body) + std::string(reinterpret_cast<char*>(md), len));
}

TEST(TokenTest, ParseRefusesBrokenTexts) {
  std::string good = Sample(Role::kProxy).Bytes();
  std::string flipped_body = good;
  // Both replacements are hex digits, so decoding succeeds and the digest has to catch the change.
  // The body starts with b, 0x62, so the first digit goes from 6 to 7 and the byte becomes r.
  flipped_body[0] = flipped_body[0] == '6' ? '7' : '6';
  std::string flipped_digest = good;
  flipped_digest.back() = flipped_digest.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The cases follow the order of the checks in Parse. Thirty digits decode to 15 bytes, one short
  // of a digest; the 20-digit role exceeds the int64 maximum of 9223372036854775807; role 7 parses
  // but differs from the controller's 0.
  const Case cases[] = {
      {"line end", good + "\n", "unable to check hash, cannot decode from hex"},
      {"odd length", good.substr(0, good.size() - 1), "unable to check hash, cannot decode from hex"},
      {"not hex", "zz" + good, "unable to check hash, cannot decode from hex"},
      {"empty", "", "unable to check hash, bad size"},
      {"30 digits", std::string(30, 'a'), "unable to check hash, bad size"},
      {"changed body byte", flipped_body, "unable to check hash: wrong value"},
      {"changed digest byte", flipped_digest, "unable to check hash: wrong value"},
      {"one colon", WithDigest("YQ==:1"), "unable to unmarshal token: token is invalid"},
      {"no colon", WithDigest(""), "unable to unmarshal token: token is invalid"},
      {"role not a number", WithDigest("YQ==:x:k"),
       "unable to unmarshal token: unable to parse the role: parsing \"x\": invalid syntax"},
      {"role empty", WithDigest("YQ==::k"),
       "unable to unmarshal token: unable to parse the role: parsing \"\": invalid syntax"},
      {"role out of range", WithDigest("YQ==:99999999999999999999:k"),
       "unable to unmarshal token: unable to parse the role: parsing \"99999999999999999999\": "
       "value out of range"},
      {"cluster token not base64", WithDigest("a*b=:1:k"),
       "unable to unmarshal token: unable to parse the cluster token: illegal base64 data at input "
       "byte 1"},
      {"other role number", WithDigest("YQ==:7:k"), "the given token cannot be used for role \"controller\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = c.text;
    auto got = Parse(c.text, Role::kController);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    EXPECT_EQ(c.text, before);
  }
}

TEST(TokenTest, SignedRoleNumbersAreReadAndComparedOnly) {
  struct Case {
    std::string body;
    Role expected;
  };
  // Role(7) shows that Parse compares numbers without asking whether they have a name; String then
  // answers "proxy" for it. An integer has no negative zero, so -0 equals the controller's 0.
  const Case cases[] = {{"YQ==:+1:k", Role::kProxy}, {"YQ==:-0:k", Role::kController}, {"YQ==:7:", Role(7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = Parse(WithDigest(c.body), c.expected);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->ClusterToken, "a");
    EXPECT_EQ(String(got->Role), c.expected == Role::kController ? "controller" : "proxy");
  }
}

class FakeCluster final : public ClusterLister, public UnlockKeyGetter {
 public:
  int clusters = 1;
  std::optional<std::string> list_error;
  std::optional<std::string> key_error;
  std::vector<std::string> calls;

  Result<api::ListClustersResponse> ListClusters(const Context&, const api::ListClustersRequest&) override {
    // Logged before the error check, so a failing call still shows up in calls.
    calls.push_back("list");
    if (list_error) return platform::core::Failure(platform::core::Error(*list_error));
    api::ListClustersResponse resp;
    for (int i = 0; i < clusters; ++i) {
      auto* join = resp.add_clusters()->mutable_root_ca()->mutable_join_tokens();
      join->set_manager("mgr");
      join->set_worker("wrk");
    }
    return resp;
  }
  Result<api::GetUnlockKeyResponse> GetUnlockKey(const Context&, const api::GetUnlockKeyRequest&) override {
    calls.push_back("key");
    if (key_error) return platform::core::Failure(platform::core::Error(*key_error));
    api::GetUnlockKeyResponse resp;
    resp.set_unlock_key("unlock");
    return resp;
  }
};

TEST(FetchTest, ReadsKeyThenTheOneCluster) {
  FakeCluster f;
  auto got = Fetch(Context(), f, f);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(f.calls, (std::vector<std::string>{"key", "list"}));
  EXPECT_EQ(got->Controller, (Token{"mgr", "unlock", Role::kController}));
  EXPECT_EQ(got->Proxy, (Token{"wrk", "unlock", Role::kProxy}));
}

TEST(FetchTest, Failures) {
  struct Case {
    std::string name;
    int clusters;
    // The list error comes first, so the third case, with {} and then "down", sets only the key
    // error.
    std::optional<std::string> list_error, key_error;
    std::string error;
  };
  const Case cases[] = {
      {"no cluster", 0, {}, {}, "unexpected number of clusters"},
      {"two clusters", 2, {}, {}, "unexpected number of clusters"},
      {"key call fails", 1, {}, "down", "unable to get the unlock key: down"},
      {"list call fails", 1, "down", {}, "unable to get the cluster: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster f;
    f.clusters = c.clusters;
    f.list_error = c.list_error;
    f.key_error = c.key_error;
    auto got = Fetch(Context(), f, f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    // A failed key call must end Fetch before the clusters are listed.
    if (c.key_error) {
      EXPECT_EQ(f.calls, std::vector<std::string>{"key"});
    }
  }
}

}  // namespace
}  // namespace ombrix::cluster::token
