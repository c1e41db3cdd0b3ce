/*
 * Exercises the digest and basic authenticators with complete header texts, after testing the
 * parsing and encoding helpers on their own. A digest test usually takes a nonce from a challenge,
 * lets the client compute a credential for it with a chosen nonce count, and hands that to the
 * authenticator. The nonces and their counts live in the fixture's authenticator, so the order of
 * calls within a test matters. An empty user name means a refusal, and the info text then
 * separates a stale nonce from a plain failure.
 */
#include "lib/auth/digest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/auth/basic.h"
#include "lib/auth/digest_testing.h"
#include "lib/auth/digest_util.h"

namespace lib::auth {
namespace {

// Each comma closes an element, even an empty one, so "a,,b" has three; the end of the text closes
// one only if something was collected, so "a," has one. Quotes stay in the element, while the
// backslash of a quoted escape is dropped.
TEST(ParseList, Elements) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a,,b", {"a", "", "b"}},
      {R"(a="x,y", b)", {R"(a="x,y")", "b"}},
      {R"(a="q\"uote")", {R"(a="q"uote")"}},
      {"  a , b  ", {"a", "b"}},
      {"a,", {"a"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseList(c.in), c.want) << c.in;
}

// Keys are case-sensitive, so A and a are separate entries, and the second a replaces the first. A
// key without a value and one with nothing after "=" both map to the empty text.
TEST(ParsePairs, Values) {
  auto p = ParsePairs(R"(a="1", b=2, c, d=, a=3, A=4, e=")");
  EXPECT_EQ(p["a"], "3");
  EXPECT_EQ(p["A"], "4");
  EXPECT_EQ(p["b"], "2");
  EXPECT_EQ(p["c"], "");
  EXPECT_EQ(p["d"], "");
  EXPECT_TRUE(p.contains("e"));  // a lone quote does not fail
}

// The scheme word must match exactly and be followed by a blank, so "Digest" alone gives no
// parameters rather than an empty map.
TEST(DigestAuthParams, SchemeWord) {
  EXPECT_TRUE(DigestAuthParams(R"(Digest username="a")").has_value());
  EXPECT_EQ((*DigestAuthParams(R"(Digest username="a")"))["username"], "a");
  EXPECT_FALSE(DigestAuthParams(R"(digest username="a")").has_value());
  EXPECT_FALSE(DigestAuthParams("Digest").has_value());
  EXPECT_FALSE(DigestAuthParams(R"(Basic abc)").has_value());
}

TEST(Util, HAndRandomKey) {
  EXPECT_EQ(H(""), "d41d8cd98f00b204e9800998ecf8427e");
  std::string k = RandomKey();
  EXPECT_EQ(k.size(), 16u);
  EXPECT_NE(k, RandomKey());
  // The byte 0xff guards the unsigned conversions in the encoder: a negative char would spill its
  // sign bits into the neighbouring groups.
  EXPECT_EQ(Base64Decode(Base64Encode("ab\xff")).value(), "ab\xff");
  // The three refusals have different causes: a length of 5 is no multiple of 4, data follows
  // padding, and "!" is outside the alphabet.
  EXPECT_FALSE(Base64Decode("YWJj=").has_value());
  EXPECT_FALSE(Base64Decode("YW=j").has_value());
  EXPECT_FALSE(Base64Decode("Y!Jj").has_value());
}

using Client = testing::DigestClient;
using testing::Extract;

// gtest builds a new fixture for each test, so no nonce or count carries over from one test to
// another.
class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = NewDigestAuthenticator("drovane", [](std::string_view user, std::string_view realm) {
      // The secret is the hash of user:realm:password, not the password itself. It must agree with
      // the defaults of DigestClient, or no credential would be accepted.
      if (user == "user" && realm == "drovane") return H("user:drovane:pass");
      return std::string();
    });
  }
  // Each call issues another nonce and so adds an entry to the authenticator's table, which the
  // tests that compare ClientCount depend on.
  Client Challenged() {
    Challenge c = auth_->RequireAuth();
    Client client;
    client.nonce = Extract(c.header_value, "nonce");
    client.opaque = Extract(c.header_value, "opaque");
    return client;
  }
  // The defaults describe a GET of /a. A path of nullopt stands for a request without a URL.
  DigestResult Check(const std::string& header, std::string_view uri = "/a",
                     std::optional<std::string_view> path = "/a", std::string_view method = "GET") {
    return auth_->CheckAuth({.authorization = header, .method = method, .request_uri = uri, .url_path = path});
  }
  std::unique_ptr<DigestAuth> auth_;
};

TEST_F(DigestTest, ChallengeText) {
  Challenge c = auth_->RequireAuth();
  EXPECT_EQ(c.code, 401);
  EXPECT_EQ(c.content_type, "text/plain");
  EXPECT_EQ(c.header_name, "WWW-Authenticate");
  EXPECT_EQ(c.body, "401 Unauthorized\n");
  std::string nonce = Extract(c.header_value, "nonce");
  EXPECT_EQ(c.header_value,
            fmt::format(R"(Digest realm="drovane", nonce="{}", opaque="{}", algorithm="MD5", qop="auth")", nonce,
                        auth_->Opaque));
  // The stale challenge differs by the stale="true" parameter, which tells a client to retry with
  // the new nonce without asking for the password again.
  Challenge s = auth_->RequireAuthStale();
  EXPECT_NE(s.header_value.find(R"(opaque=")" + auth_->Opaque + R"(", stale="true", algorithm="MD5")"),
            std::string::npos)
      << s.header_value;
}

TEST_F(DigestTest, Accepts) {
  Client c = Challenged();
  // The count is echoed in the info exactly as sent, leading zeros included. The second check
  // needs a higher count because it uses the same nonce.
  DigestResult r = Check(c.Header("GET", "/a", "00000001"));
  EXPECT_EQ(r.username, "user");
  EXPECT_TRUE(r.info.starts_with(R"(qop="auth", rspauth=")")) << r.info;
  EXPECT_TRUE(r.info.ends_with(R"(", cnonce="cn", nc="00000001")")) << r.info;
  // Without an algorithm parameter it counts as MD5; with algorithm=MD5 too.
  EXPECT_EQ(Check(c.Header("GET", "/a", "00000002", ", algorithm=MD5")).username, "user");
}

TEST_F(DigestTest, Refusals) {
  Client c = Challenged();
  struct Case {
    const char* name;
    std::string header;
    std::string uri = "/a";
    std::optional<std::string_view> path = "/a";
  };
  // The variants copy c and so share its nonce, each changing one field. The opaque value is not
  // part of the response hash, so wrong_opaque still carries a correct response and must be
  // refused for the opaque alone.
  Client wrong_user = c;
  wrong_user.user = "nobody";
  Client wrong_opaque = c;
  wrong_opaque.opaque = "other";
  Client unknown_nonce = c;
  unknown_nonce.nonce = std::string(100000, 'n');  // an over-long nonce is merely unknown
  Client wrong_password = c;
  wrong_password.password = "nope";
  std::string upper = c.Header("GET", "/a", "1");
  // The 10 skips the text response=" itself, leaving pos at the first of the 32 hexadecimal
  // digits.
  auto pos = upper.find("response=\"") + 10;
  for (int i = 0; i < 32; ++i) upper[pos + i] = static_cast<char>(std::toupper(upper[pos + i]));
  // Header hashes whatever count, qop, method and uri it is given, so these cases carry a response
  // consistent with their own odd values. The overflowing count has more hexadecimal digits than
  // 64 bits can hold.
  const std::vector<Case> cases = {
      {"lower-case md5", c.Header("GET", "/a", "1", ", algorithm=md5")},
      {"qop other than auth", c.Header("GET", "/a", "1", "", "auth-int")},
      {"opaque differs", wrong_opaque.Header("GET", "/a", "1")},
      {"unknown user", wrong_user.Header("GET", "/a", "1")},
      {"wrong password", wrong_password.Header("GET", "/a", "1")},
      {"unknown nonce", unknown_nonce.Header("GET", "/a", "1")},
      {"upper-case response", upper},
      {"nc not hex", c.Header("GET", "/a", "zz")},
      {"nc overflow", c.Header("GET", "/a", "1ffffffffffffffff")},
      {"method mismatch", c.Header("POST", "/a", "1")},
      {"malformed header", "Digest ,,,===\"\\"},
      {"not digest", "Basic dXNlcjpwYXNz"},
      {"empty", ""},
      {"uri not a prefix", c.Header("GET", "/b", "1"), "/a", "/a"},
      // The credential names one resource, not a subtree.
      {"uri a prefix of the request's", c.Header("GET", "/a", "1"), "/a/b", "/a/b"},
      {"uri the root", c.Header("GET", "/", "1"), "/admin", "/admin"},
      {"uri with another query", c.Header("GET", "/a?x=1", "1"), "/a?x=2", "/a"},
      {"absolute uri with another path", c.Header("GET", "http://h/a", "1"), "/a/b", "/a/b"},
      {"uri bad escape", c.Header("GET", "/%zz", "1"), "/a", "/a"},
      {"request without URL", c.Header("GET", "/a", "1"), "/a/b", std::nullopt},
  };
  for (const auto& tc : cases) {
    DigestResult r = Check(tc.header, tc.uri, tc.path);
    EXPECT_EQ(r.username, "") << tc.name;
    // The info must be empty too: "stale" would invite the client to retry a credential that is
    // simply wrong.
    EXPECT_EQ(r.info, "") << tc.name;
  }
}

// The credential's uri need not equal the request's text, but it must name the same resource: %62
// is "b", so /a%62 and /ab agree.
TEST_F(DigestTest, UriNamesTheRequestedResource) {
  Client c = Challenged();
  struct Case {
    std::string uri;  // in the credential
    std::string request_uri;
    std::string path;
  } cases[] = {
      {"/a/b?q=1", "/a/b?q=1", "/a/b"},
      {"http://h:8080/a/b?q=1", "/a/b?q=1", "/a/b"},  // the absolute form
      {"/a%62", "/ab", "/ab"},                        // escaped differently, the same path
  };
  int nc = 0;
  for (const auto& tc : cases) {
    // The cases share one nonce, so the count rises with each. Decimal and hexadecimal agree for
    // the values 1 to 3 used here.
    EXPECT_EQ(Check(c.Header("GET", tc.uri, std::to_string(++nc)), tc.request_uri, tc.path).username, "user") << tc.uri;
  }
}

// Stale is reported only when everything but the nonce's age is right. The sleeps of 150 ms exceed
// the 100 ms lifetime, while the first check has to run within it.
TEST_F(DigestTest, ExpiredNonceIsStale) {
  auth_->NonceLifetime = std::chrono::milliseconds(100);
  Client c = Challenged();
  ASSERT_EQ(Check(c.Header("GET", "/a", "1")).username, "user");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  DigestResult late = Check(c.Header("GET", "/a", "2"));
  EXPECT_EQ(late.username, "");
  EXPECT_EQ(late.info, "stale");
  // The nonce is gone: the same credential fails from now on, without "stale".
  EXPECT_EQ(auth_->ClientCount(), 0u);
  EXPECT_EQ(Check(c.Header("GET", "/a", "3")).info, "");
  // A wrong password with an expired nonce is a plain failure, never "stale".
  Client other = Challenged();
  other.password = "nope";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Check(other.Header("GET", "/a", "1")).info, "");
}

// The last accepted count decides: after 5, another 5 fails plainly and 4 is stale. Neither
// refusal moves the count, so 6 still passes.
TEST_F(DigestTest, NonceCount) {
  Client c = Challenged();
  ASSERT_EQ(Check(c.Header("GET", "/a", "5")).username, "user");
  // The same count twice: plain failure.
  DigestResult again = Check(c.Header("GET", "/a", "5"));
  EXPECT_EQ(again.username, "");
  EXPECT_EQ(again.info, "");
  // A lower count: stale.
  DigestResult lower = Check(c.Header("GET", "/a", "4"));
  EXPECT_EQ(lower.username, "");
  EXPECT_EQ(lower.info, "stale");
  EXPECT_EQ(Check(c.Header("GET", "/a", "6")).username, "user");

  // With the count ignored, the 6 that was just used is accepted again.
  auth_->IgnoreNonceCount = true;
  EXPECT_EQ(Check(c.Header("GET", "/a", "6")).username, "user");
}

// All eight threads send one identical credential. Exactly one may pass, so comparing the count
// and recording it must be a single atomic step in the authenticator.
TEST_F(DigestTest, ConcurrentSameCountPassesOnce) {
  Client c = Challenged();
  std::string header = c.Header("GET", "/a", "7");
  std::atomic<int> passed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!Check(header).username.empty()) ++passed;
    });
  }
  // The threads use header and passed by reference, so they must be joined before the result is
  // read and these locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
}

// Purging looks at the table before the new nonce is added, and starts only above 1100 entries:
// 1101 - 200 + 1 = 902.
TEST_F(DigestTest, PurgeOnChallenge) {
  for (int i = 0; i < 1100; ++i) auth_->RequireAuth();
  ASSERT_EQ(auth_->ClientCount(), 1100u);
  auth_->RequireAuth();  // finds 1100: nothing removed
  EXPECT_EQ(auth_->ClientCount(), 1101u);
  auth_->RequireAuth();  // finds 1101: the 200 oldest go
  EXPECT_EQ(auth_->ClientCount(), 902u);
}

TEST_F(DigestTest, PurgeRemovesOldestAndPurgedNonceFailsPlain) {
  Client first = Challenged();
  // The pause gives the two nonces distinct times, so that first is clearly the older one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Client second = Challenged();
  auth_->Purge(1);
  EXPECT_EQ(auth_->ClientCount(), 1u);
  // A purged nonce is unknown, not expired, so even a correct credential for it fails without
  // "stale".
  DigestResult r = Check(first.Header("GET", "/a", "1"));
  EXPECT_EQ(r.username, "");
  EXPECT_EQ(r.info, "");
  EXPECT_EQ(Check(second.Header("GET", "/a", "1")).username, "user");
  auth_->Purge(10);  // more than the table holds
  EXPECT_EQ(auth_->ClientCount(), 0u);
}

// Here the provider returns the password itself, and the authenticator has to derive the
// user:realm:password hash that the client used.
TEST_F(DigestTest, PlainTextSecrets) {
  auth_->PlainTextSecrets = true;
  auth_->Secrets = [](std::string_view, std::string_view) { return std::string("pass"); };
  Client c = Challenged();
  EXPECT_EQ(Check(c.Header("GET", "/a", "1")).username, "user");
}

// The basic scheme word is matched without regard to case, unlike the digest one. The first colon
// ends the user name, so "test:pass:word" offers the password "pass:word" and is refused.
TEST(Basic, CheckAndChallenge) {
  BasicAuth auth{.Realm = "my realm", .Secrets = [](std::string_view user, std::string_view) {
                   return user == "test" ? std::string("$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/") : std::string();
                 }};
  struct Case {
    std::string header;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Basic " + Base64Encode("test:password"), "test"},
      {"bAsIc " + Base64Encode("test:password"), "test"},
      {"Basic " + Base64Encode("test:pass:word"), ""},
      {"Basic " + Base64Encode("test:wrong"), ""},
      {"Basic " + Base64Encode("other:password"), ""},
      {"Basic " + Base64Encode("nocolon"), ""},
      {"Basic !!!!", ""},
      {"Basic", ""},
      {"Bearer abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.CheckAuthorization(c.header), c.want) << c.header;
  EXPECT_EQ(ParseBasicAuthorization("Basic " + Base64Encode("a:b:c"))->password, "b:c");

  Challenge ch = auth.RequireAuth();
  EXPECT_EQ(ch.code, 401);
  EXPECT_EQ(ch.header_name, "WWW-Authenticate");
  EXPECT_EQ(ch.header_value, "Basic realm=\"my realm\"");
  EXPECT_EQ(ch.content_type, "text/plain");
  EXPECT_EQ(ch.body, "401 Unauthorized\n");
  // The set is held by pointer, so it must outlive auth. The change applies to the next challenge.
  auth.headers = &ProxyAuthHeaders;
  EXPECT_EQ(auth.RequireAuth().code, 407);
  EXPECT_EQ(auth.RequireAuth().body, "407 Proxy Authentication Required\n");
  EXPECT_EQ(auth.RequireAuth().header_name, "Proxy-Authenticate");
}

}  // namespace
}  // namespace lib::auth
