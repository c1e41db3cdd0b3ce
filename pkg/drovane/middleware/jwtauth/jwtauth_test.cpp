// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Settings name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "pkg/drovane/middleware/jwtauth/jwtauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/http/support_testing.h"
#include "platform/jose/keys_testing.h"

namespace ombrix::drovane::middleware::jwtauth {
namespace {

namespace http = platform::http;
namespace jt = platform::jose::testing;
namespace tu = engine::middlewares::testutil;

// The tests sign fresh tokens, send them through a middleware built by New and check what comes
// back or what reaches the next handler. JWTAuthTest holds the shared loop, recording handler and
// log capture, with make building a handler and serve sending one request through it. Where keys
// come over HTTP, jwksServer plays the key server, and its GET counter shows whether a cached set
// was used. The JWTKeySets tests skip the middleware and exercise the key sets and FreshUntil
// directly. Token times are offsets from the current clock, which this helper gives in whole Unix
// seconds.
long long jwtNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A key set server: answers GETs of `path` with the current set and caching header, counts them.
class jwksServer {
 public:
  explicit jwksServer(std::string path = "/keys") : path_(std::move(path)) {}
  // Takes effect from the next GET that reads the fields. Leaving out the second argument also
  // clears an earlier caching header, so Set(keys) after Set(keys, "max-age=300") makes later
  // answers carry no Cache-Control.
  void Set(std::string keys, std::string cache_control = "") {
    std::lock_guard lock(mu_);
    keys_ = std::move(keys);
    cacheControl_ = std::move(cache_control);
  }
  int Gets() const { return gets_.load(); }
  std::string URL() const { return server_.URL() + path_; }
  std::string Base() const { return server_.URL(); }

 private:
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) {
    // Other paths get 404 before the counter is touched, so Gets() counts key set requests only.
    if (r.url.path != path_) {
      w.WriteHeader(404);
      co_return;
    }
    ++gets_;
    std::string body, cache;
    {
      // The answer is copied out inside this block so that the mutex is released before the
      // coroutine suspends on the timer. A Set during the delay changes later answers, not this
      // one.
      std::lock_guard lock(mu_);
      body = keys_;
      cache = cacheControl_;
    }
    // A slow answer lets concurrent requests pile up behind one fetch.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    if (!cache.empty()) w.Header().Set("Cache-Control", cache);
    w.Header().Set("Content-Type", "application/json");
    co_await w.Write(body);
  }

  std::string path_;
  std::mutex mu_;
  std::string keys_ = R"({"keys":[]})";
  std::string cacheControl_;
  std::atomic<int> gets_{0};
  // Declared last, so it is built after, and destroyed before, the fields that serve reads through
  // the captured this.
  http::testing::TestServer server_{
      http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); })};
};

// Joins the public half of each key under its id, with a comma before every entry but the first:
// {&other, "o"} and {&ec, "e"} give {"keys":[A,B]}. An empty list gives a valid set without keys.
// The pointers are only read during the call.
std::string jwksOf(const std::vector<std::pair<const platform::jose::Key*, std::string>>& keys) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + jt::PublicJWK(*keys[i].first, keys[i].second);
  return out + "]}";
}

// What one request led to. calls is 1 when the middleware let the request through, and only then
// is seen filled in.
struct jwtResult {
  int code = 0;
  std::string body;
  int calls = 0;
  http::Request seen;
};

class JWTAuthTest : public ::testing::Test {
 protected:
  // Builds the middleware for `source` and `record` in front of `next_`.
  http::HandlerPtr make(const auth::JWTConfig& source, engine::config::dynamic::JWTAuth record,
                        std::shared_ptr<KeySet> set = nullptr) {
    auto h = New(platform::core::Context(), next_, source, std::move(set), std::move(record), "jwt@file");
    // A build error is reported here with its text and null is returned, so this helper is for
    // configurations that must work. Tests of bad configurations call New themselves.
    EXPECT_TRUE(h) << h.error().What();
    return h ? *h : nullptr;
  }
  jwtResult serve(const http::HandlerPtr& h, const std::string& auth, const std::string& target = "/") {
    auto req = tu::NewServerRequest("GET", target);
    if (!auth.empty()) req.header.Set("Authorization", auth);
    // Every request arrives with an X-User value of the client's own. A test that maps a claim to
    // X-User can then show that the claim replaces this value and is not added beside it.
    req.header.Set("X-User", "forged");
    // next_ is shared by all handlers of a test and its counter keeps growing, so the difference
    // tells whether this request got through.
    int before = next_->calls;
    tu::Recorder w;
    loop_.Run(h->ServeHTTP(w, req));
    jwtResult out{w.code, w.body, next_->calls - before, {}};
    // A request that reached next_ is reported as 200 whatever the recorder holds. Any other code
    // therefore comes from the middleware's own refusal.
    if (out.calls) {
      out.seen = next_->last;
      out.code = 200;
    }
    return out;
  }

  tu::Loop loop_;
  std::shared_ptr<tu::RecordingHandler> next_ = std::make_shared<tu::RecordingHandler>();
  tu::LogCapture logs_;
};

TEST_F(JWTAuthTest, TokensAgainstSecretsAndKeys) {
  auto rsa = jt::NewRSA();
  auto other = jt::NewRSA();
  auto ec = jt::NewEC();
  long long now = jwtNow();
  // The expiry lies 60 s after the start of the test: with now = 1000 the payload ends in
  // "exp":1060. That leaves time for the whole table of cases to run.
  auto claims = [&](std::string extra = "") {
    return R"({"sub":"alice","groups":["a","b"],"exp":)" + std::to_string(now + 60) + extra + "}";
  };
  // The third argument is the key id, and an empty one makes a token without it. This token is
  // shared by many cases below, so their outcomes differ only through the source or the way the
  // token is sent.
  const std::string hs = jt::SignToken("HS256", platform::jose::Key::Symmetric("s3cret"), "", claims());

  auth::JWTConfig secret{.SigningSecret = "s3cret"};
  // Must decode to the same bytes as the plain secret above, because the base64 case expects the
  // token signed with that secret to pass.
  auth::JWTConfig b64{.SigningSecret = "czNjcmV0", .SigningSecretBase64Encoded = true};
  auth::JWTConfig pub{.PublicKey = jt::PublicPEM(rsa)};
  // The public key and the key set hold different keys on purpose. A token signed by rsa can pass
  // only through PublicKey, and one signed by other or ec only through the set, so a 200 tells
  // which lookup was used. JWKsFile carries the JSON itself here, not a path.
  auth::JWTConfig with_set{.PublicKey = jt::PublicPEM(rsa), .JWKsFile = jwksOf({{&other, "o"}, {&ec, "e"}})};
  auto content = NewContentKeySet(with_set.JWKsFile);
  ASSERT_TRUE(content);

  engine::config::dynamic::JWTAuth record;
  record.Source = "src";
  // Each entry maps a header to a claim. The groups claim is an array and is expected to become
  // one header value per element.
  record.ForwardHeaders = {{"X-User", "sub"}, {"X-Groups", "groups"}};

  struct Case {
    const char* name;
    const auth::JWTConfig* source;
    std::string authorization;
    std::string target;
    int want;
    std::string log;  // a line that must have been logged
  };
  // Most refusals change one thing about a token that would otherwise pass. The "zz" token is
  // signed by the key in PublicKey and is still refused, so a token with an id is looked up in the
  // set without falling back to PublicKey. The id "e" names the EC key while the token claims
  // RS256, which tests the match of key kind and algorithm. The HS256 token against a source with
  // only a public key must fail for want of a secret, so the public key is never used as one.
  const std::vector<Case> cases = {
      {"no token", &secret, "", "/", 401, "no JWT found in request"},
      {"hs256", &secret, "Bearer " + hs, "/", 200, ""},
      {"base64 secret", &b64, "Bearer " + hs, "/", 200, ""},
      {"token without Bearer prefix", &secret, hs, "/", 200, ""},
      {"empty bearer falls back to the query", &secret, "Bearer ", "/?jwt=" + hs, 200, ""},
      {"basic header never falls back", &secret, "Basic YTpi", "/?jwt=" + hs, 401, "Unable to parse JWT"},
      {"lower-case bearer is the token", &secret, "bearer " + hs, "/", 401, "Unable to parse JWT"},
      {"expired", &secret,
       "Bearer " + jt::SignToken("HS256", platform::jose::Key::Symmetric("s3cret"), "",
                                 R"({"exp":)" + std::to_string(now - 5) + "}"),
       "/", 401, "token is expired"},
      {"not yet valid", &secret,
       "Bearer " + jt::SignToken("HS256", platform::jose::Key::Symmetric("s3cret"), "",
                                 R"({"nbf":)" + std::to_string(now + 60) + "}"),
       "/", 401, "token is not valid yet"},
      {"wrong secret", &secret, "Bearer " + jt::SignToken("HS256", platform::jose::Key::Symmetric("x"), "", claims()),
       "/", 401, "signature is invalid"},
      {"hs256 against a public key", &pub, "Bearer " + hs, "/", 401,
       R"(no signing secret configured in authentication source \"src\")"},
      {"ps256 is refused", &pub, "Bearer " + jt::SignToken("PS256", rsa, "", claims()), "/", 401,
       R"(unsupported signing algorithm \"PS256\")"},
      {"rs256 without kid uses the public key", &with_set, "Bearer " + jt::SignToken("RS256", rsa, "", claims()), "/",
       200, ""},
      {"rs256 with kid uses the key set", &with_set, "Bearer " + jt::SignToken("RS256", other, "o", claims()), "/", 200,
       ""},
      {"es256 from the key set", &with_set, "Bearer " + jt::SignToken("ES256", ec, "e", claims()), "/", 200, ""},
      {"unknown kid", &with_set, "Bearer " + jt::SignToken("RS256", rsa, "zz", claims()), "/", 401,
       R"(no key with id \"zz\" found in authentication source \"src\")"},
      {"key of the wrong kind", &with_set, "Bearer " + jt::SignToken("RS256", rsa, "e", claims()), "/", 401,
       "key is of invalid type"},
      {"rs256 with no public key", &secret, "Bearer " + jt::SignToken("RS256", rsa, "", claims()), "/", 401,
       "no public key configured"},
  };
  for (const auto& c : cases) {
    // Sources are told apart by address: only with_set gets the parsed set, the others run with a
    // null one.
    auto h = make(*c.source, record, c.source == &with_set ? *content : nullptr);
    auto got = serve(h, c.authorization, c.target);
    EXPECT_EQ(got.code, c.want) << c.name;
    if (c.want != 200) {
      EXPECT_EQ(got.body, "") << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_FALSE(logs_.Matching(c.log).empty()) << c.name << "\n" << logs_.All();
    }
    if (got.calls) {
      // Comparing the full list of values, not just the first, is what proves that the "forged"
      // value sent by serve is gone.
      EXPECT_EQ(got.seen.header.Values("X-User"), std::vector<std::string_view>{"alice"}) << c.name;
      EXPECT_EQ(got.seen.header.Values("X-Groups"), (std::vector<std::string_view>{"a", "b"})) << c.name;
      // The record does not set ForwardAuthorization, so the token must not travel on to the next
      // handler.
      EXPECT_FALSE(got.seen.header.Has("Authorization")) << c.name;
    }
  }
  // Refusals of the key are the proxy's concern and logged as errors.
  EXPECT_FALSE(logs_.Matching("level=error msg=\"Unable to verify the signing key\"").empty()) << logs_.All();
}

TEST_F(JWTAuthTest, ClaimsHeadersAndForwarding) {
  auth::JWTConfig secret{.SigningSecret = "k"};
  auto key = platform::jose::Key::Symmetric("k");
  engine::config::dynamic::JWTAuth record;
  // The predicate is checked on the claims of a token that has already been verified. The tokens
  // in this test carry no exp claim, and the 200 below shows that a token without one is accepted.
  record.Claims = R"(Equals("role", "admin"))";
  record.ForwardAuthorization = true;
  record.ForwardHeaders = {{"X-Null", "nothing"}};
  auto h = make(secret, record);
  // The claim "nothing" has a string value here so that X-Null can be filled. The token further
  // down has the same role but a null value, which is the only reason for its 500.
  auto admin = jt::SignToken("HS256", key, "", R"({"role":"admin","nothing":"x"})");
  auto got = serve(h, "Bearer " + admin, "/?jwt=keep");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.seen.header.Get("Authorization"), "Bearer " + admin);
  // The token came from the header, so the jwt query parameter is passed on as it was sent.
  EXPECT_EQ(got.seen.url.raw_query, "jwt=keep");
  // Correctly signed but with the wrong role: the caller is known but not allowed, hence 403 and
  // not 401.
  EXPECT_EQ(serve(h, "Bearer " + jt::SignToken("HS256", key, "", R"({"role":"user"})")).code, 403);
  auto null_claim = serve(h, "Bearer " + jt::SignToken("HS256", key, "", R"({"role":"admin","nothing":null})"));
  EXPECT_EQ(null_claim.code, 500);
  EXPECT_EQ(null_claim.body, "Internal Server Error\n");

  struct Bad {
    auth::JWTConfig source;
    std::string claims;
    std::string error;
  };
  // Each entry must make New itself fail, so a bad configuration shows up when the handler is
  // built and not at the first request. The last one has a usable secret, which leaves the claim
  // expression as the only thing that can fail.
  for (const auto& b : std::vector<Bad>{
           {{}, "", "at least a signing secret, public key or a JWKs file or URL is required"},
           {{.SigningSecret = "!!", .SigningSecretBase64Encoded = true},
            "",
            "unable to base64 decode signing secret: illegal base64 data at input byte 0"},
           {{.PublicKey = "nope"}, "", R"(empty or ill-formatted public key in authentication source "s")"},
           {{.PublicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
            "",
            R"(unable to parse public key in authentication source "s")"},
           {{.SigningSecret = "k"}, "nope(", "unable to make predicate: unable to parse expression"}}) {
    engine::config::dynamic::JWTAuth r;
    r.Source = "s";
    r.Claims = b.claims;
    auto made = New(platform::core::Context(), next_, b.source, nullptr, r, "jwt@file");
    ASSERT_FALSE(made) << b.error;
    // Only the start is compared, because some messages go on with details from the parser
    // underneath.
    EXPECT_TRUE(made.error().What().starts_with(b.error)) << made.error().What();
  }
}

TEST_F(JWTAuthTest, RemoteKeySetsFollowCachingAndRotation) {
  auto k1 = jt::NewRSA(), k2 = jt::NewRSA();
  jwksServer idp;
  idp.Set(jwksOf({{&k1, "k1"}}), "max-age=300");
  auth::Sources sources;
  // emplace() creates the JWT settings inside the optional and returns a reference to them, so the
  // URL can be set in the same statement.
  sources["idp"].JWT.emplace().JWKsURL = idp.URL();
  auto sets = NewKeySets(sources);
  ASSERT_FALSE(sets.error);
  auto h = make(*sources["idp"].JWT, {}, sets.sets.at("idp"));
  long long now = jwtNow();
  std::string claims = R"({"exp":)" + std::to_string(now + 60) + "}";

  EXPECT_EQ(serve(h, "Bearer " + jt::SignToken("RS256", k1, "k1", claims)).code, 200);
  EXPECT_EQ(serve(h, "Bearer " + jt::SignToken("RS256", k1, "k1", claims)).code, 200);
  EXPECT_EQ(idp.Gets(), 1);  // fresh for 300 s
  // A key that appears later is not fetched for while the set is fresh.
  idp.Set(jwksOf({{&k1, "k1"}, {&k2, "k2"}}));
  // The token is properly signed by k2, but the cached set was fetched before k2 was added and is
  // still fresh, so the id is unknown.
  EXPECT_EQ(serve(h, "Bearer " + jt::SignToken("RS256", k2, "k2", claims)).code, 401);
  EXPECT_EQ(idp.Gets(), 1);

  // Without caching headers the next request fetches again, so a rotated key is picked up.
  auto fresh = NewKeySets(sources);
  // The second group of sets has its own empty cache, so h2 fetches on its first request although
  // the set behind h is still fresh.
  auto h2 = make(*sources["idp"].JWT, {}, fresh.sets.at("idp"));
  EXPECT_EQ(serve(h2, "Bearer " + jt::SignToken("RS256", k2, "k2", claims)).code, 200);
  idp.Set(jwksOf({{&k2, "k2"}}));
  EXPECT_EQ(serve(h2, "Bearer " + jt::SignToken("RS256", k1, "k1", claims)).code, 401);
  // One GET came from h. The two requests on h2 add one each, since an answer without caching
  // headers is fresh only until the moment it arrived: 1 + 2 = 3.
  EXPECT_EQ(idp.Gets(), 3);

  // Ten concurrent requests on an expired set share one fetch.
  // The loop outlives the key set whose client ran on it.
  asio::io_context io;
  auto burst = NewKeySets(sources);
  auto set = burst.sets.at("idp");
  int before = idp.Gets();
  std::atomic<int> found{0};
  for (int i = 0; i < 10; ++i) {
    // The coroutines capture locals by reference. Nothing runs before io.run(), and that returns
    // only once all ten and their fetch have ended, so the locals outlive every use.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto k = co_await set->Key(platform::core::Context(), "k2");
          // The first test is for a fetch error, the second for an id that is missing from the
          // set.
          if (k && *k) ++found;
        },
        asio::detached);
  }
  // The first coroutine starts the fetch. The server's 50 ms delay keeps it open while the other
  // nine arrive and wait on it.
  io.run();
  EXPECT_EQ(found.load(), 10);
  EXPECT_EQ(idp.Gets() - before, 1);

  // A failed fetch answers 401 and the next request tries again.
  auth::Sources missing;
  missing["gone"].JWT.emplace().JWKsURL = idp.Base() + "/nothing";
  auto gone = NewKeySets(missing);
  auto h3 = make(*missing["gone"].JWT, {}, gone.sets.at("gone"));
  EXPECT_EQ(serve(h3, "Bearer " + jt::SignToken("RS256", k1, "k1", claims)).code, 401);
  // The status is quoted inside the error text, and those quotes are escaped again in the log
  // line, hence the literal backslashes in the raw string.
  EXPECT_FALSE(logs_.Matching(R"(unexpected status code \"404 Not Found\")").empty()) << logs_.All();
}

TEST_F(JWTAuthTest, KeysFromTheTokenIssuerOnlyForListedIssuers) {
  auto key = jt::NewEC();
  jwksServer idp("/.well-known/jwks.json");
  idp.Set(jwksOf({{&key, "k"}}), "max-age=60");
  // A key set URL starting with a slash is a path on the token issuer's host. With an issuer of
  // base + "/realms/main" the keys are read from base + "/.well-known/jwks.json", the only path
  // this server answers.
  auth::JWTConfig source{.JWKsURL = "/.well-known/jwks.json", .Issuers = {idp.Base() + "/realms/main"}};
  // No key set is passed, because NewKeySets makes none for such a path. The middleware has to
  // find the keys from the token itself.
  auto h = make(source, {});
  long long now = jwtNow();
  // iss is inserted as raw JSON, so callers add their own quotes. That lets the test below send
  // the number 42 instead of a string.
  auto token = [&](const std::string& iss) {
    return "Bearer " +
           jt::SignToken("ES256", key, "k", R"({"iss":)" + iss + R"(,"exp":)" + std::to_string(now + 60) + "}");
  };
  // The key set path replaces the issuer's own path.
  EXPECT_EQ(serve(h, token("\"" + idp.Base() + "/realms/main\"")).code, 200);
  EXPECT_EQ(idp.Gets(), 1);
  // An issuer the source does not list is never asked for keys.
  EXPECT_EQ(serve(h, token("\"" + idp.Base() + "/realms/evil\"")).code, 401);
  EXPECT_EQ(serve(h, token("42")).code, 401);
  EXPECT_EQ(idp.Gets(), 1);
  EXPECT_FALSE(logs_.Matching("expected `iss` claim to be a string").empty());
  EXPECT_FALSE(logs_.Matching("is not an accepted issuer").empty());

  // With an audience and issuers configured, both are checked for every token.
  auth::JWTConfig strict{.SigningSecret = "k", .Issuers = {"https://idp"}, .Audience = "api"};
  auto hs = make(strict, {});
  auto sym = platform::jose::Key::Symmetric("k");
  // An audience list is accepted when one of its entries matches. Each of the next two tokens has
  // just one wrong claim, first aud and then iss, so each check is seen to refuse on its own.
  EXPECT_EQ(serve(hs, "Bearer " + jt::SignToken("HS256", sym, "", R"({"iss":"https://idp","aud":["x","api"]})")).code,
            200);
  EXPECT_EQ(serve(hs, "Bearer " + jt::SignToken("HS256", sym, "", R"({"iss":"https://idp","aud":"web"})")).code, 401);
  EXPECT_EQ(serve(hs, "Bearer " + jt::SignToken("HS256", sym, "", R"({"iss":"https://other","aud":"api"})")).code, 401);
}

TEST(JWTKeySets, FilesAndContent) {
  auto key = jt::NewRSA();
  // The process id keeps test runs at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("jwks-" + std::to_string(::getpid()) + ".json");
  { std::ofstream(path) << jwksOf({{&key, "a"}}); }
  auth::Sources sources;
  sources["file"].JWT.emplace().JWKsFile = path.string();
  sources["inline"].JWT.emplace().JWKsFile = jwksOf({{&key, "i"}});
  // A path that does not exist is taken for inline content, so the failure is one of decoding
  // JSON. This is why the message adds a hint about file paths.
  sources["bad"].JWT.emplace().JWKsFile = "/no/such/file.json";
  sources["relative"].JWT.emplace().JWKsURL = "/keys";
  sources["none"].LDAP.emplace();
  auto sets = NewKeySets(sources);
  // An error does not empty the result: the sets that could be built are returned beside it.
  ASSERT_TRUE(sets.error);
  EXPECT_TRUE(sets.error->What().starts_with(
      R"(unable to create content key set for authentication source "bad": unable to decode JWK set from content)"))
      << sets.error->What();
  EXPECT_TRUE(sets.error->What().ends_with("If using a file path, maybe the file does not exist"));
  // Of the five sources, "bad" fails, "relative" depends on the token issuer and "none" has no JWT
  // settings. Only the first of these counts as an error.
  EXPECT_EQ(sets.sets.size(), 2u);  // file and inline

  tu::Loop loop;
  // The short check interval lets the test wait for it to pass: each sleep of 1700 ms below is
  // just over 1500 ms.
  FileKeySet file(path.string(), std::chrono::milliseconds(1500));
  auto lookup = [&](KeySet& s, const std::string& kid) { return loop.Run(s.Key(platform::core::Context(), kid)); };
  EXPECT_TRUE(*lookup(file, "a"));
  EXPECT_TRUE(*lookup(*sets.sets.at("inline"), "i"));
  // A changed file is read again only once the interval has passed.
  { std::ofstream(path) << jwksOf({{&key, "b"}}); }
  // Moves the modification time 5 s ahead so that it surely differs from that of the first write,
  // even where file times are coarse. With equal times the file would not be read again.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(*lookup(file, "a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_FALSE(*lookup(file, "a"));
  EXPECT_TRUE(*lookup(file, "b"));
  std::filesystem::remove(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  // Once the interval has passed, a deleted file is an error. The keys read earlier are not used
  // in its place.
  auto gone = lookup(file, "b");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().What().starts_with("unable to stat key set file"));
}

TEST(JWTKeySets, FreshUntil) {
  // This instant is Tue, 14 Nov 2023 22:13:20 GMT, which the dates in the table are measured from.
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  auto at = [&](long long s) { return now + std::chrono::seconds(s); };
  struct Case {
    std::vector<std::pair<std::string, std::string>> header;
    std::chrono::system_clock::time_point want;
  };
  // With Date 60 s before now, max-age=100 leaves 40 s. Last-Modified lies 6000 s back, and a
  // tenth of that gives 600 s. An Expires of "0" is no date and counts as already expired.
  for (const auto& c : std::vector<Case>{
           {{}, now},
           {{{"Cache-Control", "max-age=300"}}, at(300)},
           {{{"Cache-Control", "public, max-age=300, s-maxage=60"}}, at(60)},
           {{{"Cache-Control", "no-store, max-age=300"}}, now},
           {{{"Cache-Control", "private, max-age=300"}}, now},
           {{{"Cache-Control", "max-age=100"}, {"Date", "Tue, 14 Nov 2023 22:12:20 GMT"}}, at(40)},
           {{{"Expires", "Tue, 14 Nov 2023 22:18:20 GMT"}}, at(300)},
           {{{"Expires", "0"}}, now},
           {{{"Last-Modified", "Tue, 14 Nov 2023 20:33:20 GMT"}}, at(600)},
       }) {
    http::Header h;
    for (const auto& [k, v] : c.header) h.Add(k, v);
    EXPECT_EQ(FreshUntil(h, now), c.want) << (c.header.empty() ? "" : c.header[0].second);
  }
}

}  // namespace
}  // namespace ombrix::drovane::middleware::jwtauth
