/*
 * Tests the loading of users and the basic and digest middlewares, with a recording next handler
 * that tells a request passed on from one refused with 401. UsersFile puts users files on disk;
 * BasicHeader and DigestHeader play the client's side. The digest test is one sequence: its later
 * requests reuse the nonce of the first challenge, so their outcome depends on the counts sent
 * before them.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/middlewares/auth/auth.h"
#include "engine/pkg/middlewares/testutil/testutil.h"
#include "lib/auth/digest_util.h"

namespace engine::middlewares::auth {
namespace {

using namespace testutil;

// `openssl passwd -apr1 -salt saltsalt password`
constexpr const char* kPasswordHash = "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/";

// Holds a users file in the temporary directory and removes it at the end of the scope. The path
// is made of the process id and the test's name, so two instances in one test share it: the first
// must be read before the second is created.
class UsersFile {
 public:
  explicit UsersFile(const std::string& content) {
    path_ = std::filesystem::temp_directory_path() /
            fmt::format("users-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is handed to a reader.
    std::ofstream(path_) << content;
  }
  ~UsersFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string BasicHeader(const std::string& user, const std::string& password) {
  return "Basic " + lib::auth::Base64Encode(user + ":" + password);
}

TEST(Users, LoadingAndParsing) {
  // Trimming and filtering leave a:1, b:2 and b:3, and the inline a:9 is parsed after them, so
  // four lines end as two users.
  UsersFile file(" a:1 \r\n# comment\n\nb:2\nb:3\r\n");
  auto users = getUsers(file.Path(), {"a:9"}, basicUserParser);
  ASSERT_TRUE(users) << users.error().What();
  EXPECT_EQ((*users)["a"], "9");  // inline wins
  EXPECT_EQ((*users)["b"], "3");  // last file line wins
  EXPECT_EQ(users->size(), 2u);

  struct Case {
    std::string file;
    std::vector<std::string> users;
    bool digest;
    std::string error;
  };
  // Overwrites the file above, whose content has been read by now.
  UsersFile bad_file("ok:1\nbroken\n");
  // A basic entry has two parts and a digest entry three, so "a:b:c" fails as the one and "a:b" as
  // the other. "#x" fails because comment lines are dropped from the file only, not from the
  // inline list. In the bad file the first line is fine: one broken line is enough to fail the
  // load.
  const std::vector<Case> cases = {
      {"", {"#x"}, false, "error parsing BasicUser: #x"},
      {"", {"a:b:c"}, false, "error parsing BasicUser: a:b:c"},
      {"", {"a:b"}, true, "error parsing DigestUser: a:b"},
      {"", {"a:b:c:d"}, true, "error parsing DigestUser: a:b:c:d"},
      {bad_file.Path(), {}, false, "error parsing BasicUser: broken"},
      {"/nonexistent/users", {}, false, "open /nonexistent/users: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = getUsers(c.file, c.users, c.digest ? UserParser(digestUserParser) : UserParser(basicUserParser));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().What(), c.error);
  }
  // The null next handler does no harm, as the bad entry makes the construction fail before a
  // request can be served.
  auto built = NewDigest({}, nullptr, dynamic::DigestAuth{.Users = {"x"}}, "d");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().What(), "error parsing DigestUser: x");
}

TEST(BasicAuthMiddleware, Requests) {
  struct Case {
    const char* name;
    dynamic::BasicAuth config;
    std::optional<std::string> authorization;
    int code;  // 0: passed on
  };
  // The secret of "other" is too short for a SHA-1 digest, yet the file has to load for the cases
  // that use it.
  UsersFile file(std::string("test:") + kPasswordHash + "\nother:{SHA}nope\n");
  // The first "inline wins" case would pass with either secret, since both match the password. The
  // one after it settles the order: the file's hash would accept the password, so a 401 can only
  // come from the inline secret having replaced it. A secret stored as plain text is refused even
  // when it equals the password sent.
  const std::vector<Case> cases = {
      {"good", dynamic::BasicAuth{.Users = {std::string("test:") + kPasswordHash}}, BasicHeader("test", "password"), 0},
      {"wrong password", dynamic::BasicAuth{.Users = {std::string("test:") + kPasswordHash}}, BasicHeader("test", "x"),
       401},
      {"no credentials", dynamic::BasicAuth{.Users = {std::string("test:") + kPasswordHash}}, std::nullopt, 401},
      {"malformed", dynamic::BasicAuth{.Users = {std::string("test:") + kPasswordHash}}, "Basic %%%", 401},
      {"plain-text secret", dynamic::BasicAuth{.Users = {"test:password"}}, BasicHeader("test", "password"), 401},
      {"from file", dynamic::BasicAuth{.UsersFile = file.Path()}, BasicHeader("test", "password"), 0},
      {"inline wins over file",
       dynamic::BasicAuth{.Users = {"test:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g="}, .UsersFile = file.Path()},
       BasicHeader("test", "password"), 0},
      {"inline wins over file (old password refused)",
       dynamic::BasicAuth{.Users = {"test:{SHA}AAAA"}, .UsersFile = file.Path()}, BasicHeader("test", "password"), 401},
      {"no users", dynamic::BasicAuth{}, BasicHeader("test", "password"), 401},
  };
  for (const auto& c : cases) {
    auto next = std::make_shared<RecordingHandler>();
    auto h = NewBasic({}, next, c.config, "basic@file");
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(h) << c.name << ": " << h.error().What();
    Recorder w;
    auto r = NewServerRequest("GET", "/");
    if (c.authorization) r.header.Set("Authorization", *c.authorization);
    RunSync((*h)->ServeHTTP(w, r));
    if (c.code == 0) {
      EXPECT_EQ(next->calls, 1) << c.name;
      EXPECT_EQ(next->last.url.user, "test") << c.name;
      continue;
    }
    EXPECT_EQ(next->calls, 0) << c.name;
    EXPECT_EQ(w.code, 401) << c.name;
    EXPECT_EQ(w.body, "401 Unauthorized\n") << c.name;
    // None of the cases sets a realm, so the default one appears in the challenge.
    EXPECT_EQ(w.sent_header.Get("WWW-Authenticate"), "Basic realm=\"drovane\"") << c.name;
    EXPECT_EQ(w.sent_header.Get("Content-Type"), "text/plain") << c.name;
  }
}

TEST(BasicAuthMiddleware, HeaderFieldRemoveHeaderAndRealm) {
  LogCapture logs;
  auto next = std::make_shared<RecordingHandler>();
  auto h = NewBasic({}, next,
                    dynamic::BasicAuth{.Users = {std::string("test:") + kPasswordHash},
                                       .Realm = "my realm",
                                       .RemoveHeader = true,
                                       .HeaderField = "x-user"},
                    "basic@file");
  ASSERT_TRUE(h);
  Recorder w;
  auto r = NewServerRequest("GET", "/");
  r.header.Set("Authorization", BasicHeader("test", "password"));
  // The client sends the user header itself, in two spellings. Both have to go, leaving only the
  // value the middleware sets.
  r.header.Add("X-User", "forged");
  r.header.AddRaw("x-user", "forged too");
  RunSync((*h)->ServeHTTP(w, r));
  ASSERT_EQ(next->calls, 1);
  ASSERT_EQ(next->last.header.Values("x-user").size(), 1u);
  int exact = 0;
  // Compares the stored name exactly, which shows that the configured lower-case spelling was kept
  // and not turned into "X-User".
  for (const auto& f : next->last.header) exact += f.name == "x-user" && f.value == "test";
  EXPECT_EQ(exact, 1);
  EXPECT_FALSE(next->last.header.Has("Authorization"));
  EXPECT_EQ(logs.Matching("Removing authorization header").size(), 1u);

  Recorder refused;
  // This request has no credentials. The user header is replaced only after a successful check, so
  // a refused request keeps the one it came with.
  auto bad = NewServerRequest("GET", "/");
  bad.header.Add("X-User", "kept");
  RunSync((*h)->ServeHTTP(refused, bad));
  EXPECT_EQ(refused.sent_header.Get("WWW-Authenticate"), "Basic realm=\"my realm\"");
  EXPECT_EQ(bad.header.Get("X-User"), "kept");
  EXPECT_EQ(logs.Matching("Authentication failed").size(), 1u);
}

// The digest client side: answers a challenge.
std::string DigestHeader(const std::string& challenge, const std::string& user, const std::string& realm,
                         const std::string& password, const std::string& uri, const std::string& nc) {
  // Skips the scheme word: the pairs start after the first space of the challenge.
  auto p = lib::auth::ParsePairs(challenge.substr(challenge.find(' ') + 1));
  // The digest calculation with qop=auth: ha1 covers user, realm and password, ha2 the method and
  // URI, and the response hashes both together with the nonce, the count and the client nonce. The
  // method is fixed to GET and the client nonce to "cn"; the latter has to equal the cnonce sent
  // in the header below, or the server computes another response.
  std::string ha1 = lib::auth::H(user + ":" + realm + ":" + password);
  std::string ha2 = lib::auth::H("GET:" + uri);
  std::string response = lib::auth::H(fmt::format("{}:{}:{}:cn:auth:{}", ha1, p["nonce"], nc, ha2));
  return fmt::format(
      R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", qop=auth, nc={}, cnonce="cn", response="{}", opaque="{}", algorithm=MD5)",
      user, realm, p["nonce"], uri, nc, response, p["opaque"]);
}

TEST(DigestAuthMiddleware, ChallengeThenAcceptStaleAndReplay) {
  LogCapture logs;
  auto next = std::make_shared<RecordingHandler>();
  // The users list stores this hash and not the password. The same user is also listed under a
  // second realm with a hash of its own; the middleware has no realm configured, so it works with
  // the default one.
  std::string ha1 = lib::auth::H("test:drovane:password");
  auto h = NewDigest(
      {}, next,
      dynamic::DigestAuth{.Users = {"test:drovane:" + ha1, "test:elsewhere:" + lib::auth::H("test:elsewhere:password")},
                          .RemoveHeader = true,
                          .HeaderField = "X-WebAuth-User"},
      "digest@file");
  ASSERT_TRUE(h);
  // Each call gets a fresh request and recorder, but all of them share h and the nonce state
  // behind it, so the calls below cannot be reordered freely.
  auto serve = [&](std::optional<std::string> authorization, std::string uri = "/a") {
    auto w = std::make_unique<Recorder>();
    auto r = NewServerRequest("GET", uri);
    if (authorization) r.header.Set("Authorization", *authorization);
    RunSync((*h)->ServeHTTP(*w, r));
    return w;
  };
  auto first = serve(std::nullopt);
  ASSERT_EQ(first->code, 401);
  EXPECT_EQ(first->body, "401 Unauthorized\n");
  std::string challenge(first->sent_header.Get("WWW-Authenticate"));
  EXPECT_TRUE(challenge.starts_with("Digest realm=\"drovane\", nonce=\"")) << challenge;
  EXPECT_TRUE(challenge.ends_with("algorithm=\"MD5\", qop=\"auth\"")) << challenge;

  // Starts at count 2 rather than 1, which leaves a lower count to send later with the same nonce.
  auto ok = serve(DigestHeader(challenge, "test", "drovane", "password", "/a", "00000002"));
  EXPECT_EQ(ok->body, "next");
  ASSERT_EQ(next->calls, 1);
  EXPECT_EQ(next->last.header.Get("X-WebAuth-User"), "test");
  EXPECT_FALSE(next->last.header.Has("Authorization"));
  EXPECT_FALSE(ok->sent_header.Has("Authentication-Info"));  // the information stays private
  EXPECT_EQ(logs.Matching("Removing the Authorization header").size(), 1u);

  // The same header once more: a repeated count is refused with a plain challenge that carries no
  // stale mark.
  auto replay = serve(DigestHeader(challenge, "test", "drovane", "password", "/a", "00000002"));
  EXPECT_EQ(replay->code, 401);
  EXPECT_EQ(std::string(replay->sent_header.Get("WWW-Authenticate")).find("stale"), std::string::npos);

  // Count 1 after 2 is refused as well, but marked stale, which in digest authentication tells the
  // client to retry with the new nonce without asking for the password again.
  auto stale = serve(DigestHeader(challenge, "test", "drovane", "password", "/a", "00000001"));
  EXPECT_EQ(stale->code, 401);
  EXPECT_NE(std::string(stale->sent_header.Get("WWW-Authenticate")).find("stale=\"true\", "), std::string::npos);
  // A single match for two refusals, so the replay above did not log this line.
  EXPECT_EQ(logs.Matching("Digest authentication failed, possibly because out of order requests").size(), 1u);

  // A line for another realm never matches this middleware's realm.
  auto other_realm = serve(DigestHeader(challenge, "test", "elsewhere", "password", "/a", "00000003"));
  // Count 3 is higher than any accepted before, and the response is right for the "elsewhere"
  // entry, so the realm is what gets the request refused.
  EXPECT_EQ(other_realm->code, 401);
  // A parameter list that makes no sense has to end in an ordinary 401 too.
  auto garbage = serve("Digest ,,\"=\\");
  EXPECT_EQ(garbage->code, 401);
  // Still the one accepted request: none of the four refusals after it reached the next handler.
  EXPECT_EQ(next->calls, 1);
}

}  // namespace
}  // namespace engine::middlewares::auth
