/*
 * Runs the basic and digest authenticators through the handler wrappers and through the context
 * form, and pins what the client and the wrapped function each get. In the table tests a case
 * makes its request fields against the fixture's live authenticator, the request is handled, and
 * the answer is compared with the expected one. The wrapped functions report through the shared
 * `served` record, which has to be cleared before each case.
 */
#include "lib/auth/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/auth/digest_testing.h"
#include "lib/auth/digest_util.h"
#include "lib/auth/secret.h"
#include "platform/roundtrip/roundtrip_testing.h"

namespace lib::auth {
namespace {

namespace http = platform::http;
using platform::roundtrip::testing::Recorder;
using platform::roundtrip::testing::RunSync;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What the wrapped function saw.
struct Served {
  bool called = false;
  std::string user;
  std::string path;
  std::string auth_info;  // the answer's AuthInfo header when it was called
  std::string x_user;     // the request's X-Authenticated-Username header (JustCheck)
};

// gtest constructs the fixture anew for each TEST_F, so nonces and counts do not carry over from
// one test to the next. Cases within one test do share them.
class AuthWrapTest : public ::testing::Test {
 public:
  AuthWrapTest() {
    const std::string stored = MD5Crypt("pass", "saltsalt", "$apr1$");
    basic.Realm = "drovane";
    // `stored` is captured by value because the callback outlives the constructor. An unknown user
    // gets an empty secret, which CheckSecret cannot match.
    basic.Secrets = [stored](std::string_view user, std::string_view) {
      return user == "user" ? stored : std::string();
    };
    // The copy is taken before `headers` is set, so `basic` keeps the normal header names while
    // both have the same realm and secrets.
    basic_proxy = basic;
    basic_proxy.headers = &ProxyAuthHeaders;
    // A digest secret is the hash of user, realm and password together, so it is given out only
    // for the realm it was made for.
    auto ha1 = [](std::string_view user, std::string_view realm) {
      return user == "user" && realm == "drovane" ? H("user:drovane:pass") : std::string();
    };
    digest = NewDigestAuthenticator("drovane", ha1);
    digest_proxy = NewDigestAuthenticator("drovane", ha1);
    digest_proxy->headers = &ProxyAuthHeaders;
  }

  // A client that answered a fresh challenge of `auth`.
  static testing::DigestClient Challenged(DigestAuth& auth) {
    return testing::DigestClient::For(auth.RequireAuth().header_value);
  }

  // Sets both the parsed path and the raw target, as the digest clients here sign "/a" and the
  // request has to name the same target.
  static http::Request Request(const Fields& fields, std::string path = "/a") {
    http::Request r;
    r.url.path = path;
    r.request_uri = path;
    for (const auto& [k, v] : fields) r.header.Add(k, v);
    return r;
  }

  AuthenticatedHandlerFunc Record() {
    return [this](http::ResponseWriter& w, AuthenticatedRequest& r) -> asio::awaitable<void> {
      // Reads the normal information header first; the next line replaces it when the proxy one is
      // present. Both reads come before Write.
      served = {true, r.Username, r.url.path, std::string(w.Header().Get(V(nullptr).AuthInfo)), ""};
      if (auto info = w.Header().Lookup(ProxyAuthHeaders.AuthInfo)) served.auth_info = *info;
      co_await w.Write("ok");
    };
  }

  Recorder Serve(const http::HandlerPtr& h, const Fields& fields) {
    Recorder w;
    http::Request r = Request(fields);
    RunSync(h->ServeHTTP(w, r));
    return w;
  }

  BasicAuth basic;
  BasicAuth basic_proxy;
  std::shared_ptr<DigestAuth> digest;
  std::shared_ptr<DigestAuth> digest_proxy;
  Served served;
};

// A refused case must yield the challenge and leave `served` untouched; an accepted one must yield
// "ok", no challenge and the user's name.
TEST_F(AuthWrapTest, Wrap) {
  enum Kind { kBasic, kBasicProxy, kDigest, kDigestProxy, kJustCheck };
  struct Case {
    std::string name;
    Kind kind;
    // A function and not a fixed list, because a digest header needs a nonce that the case's
    // authenticator has just issued.
    std::function<Fields(AuthWrapTest&)> fields;
    int code;
    std::string challenge;  // the start of the challenge header's value; empty: none
    bool stale = false;     // the challenge carries the stale mark
    std::string user = {};  // the user the function got; empty: it did not run
  };
  const std::string basic_good = "Basic " + Base64Encode("user:pass");
  const std::vector<Case> cases = {
      {"basic without credentials", kBasic, [](auto&) { return Fields{}; }, 401, R"(Basic realm="drovane")"},
      {"basic with a wrong password", kBasic,
       [](auto&) {
         return Fields{{"Authorization", "Basic " + Base64Encode("user:nope")}};
       },
       401, R"(Basic realm="drovane")"},
      {"basic accepted", kBasic,
       [&](auto&) {
         return Fields{{"Authorization", basic_good}};
       },
       200, "", false, "user"},
      {"basic proxy set", kBasicProxy, [](auto&) { return Fields{}; }, 407, R"(Basic realm="drovane")"},
      {"digest without credentials", kDigest, [](auto&) { return Fields{}; }, 401,
       R"(Digest realm="drovane", nonce=")"},
      {"digest accepted", kDigest,
       [](AuthWrapTest& t) {
         return Fields{{"Authorization", Challenged(*t.digest).Header("GET", "/a", "1")}};
       },
       200, "", false, "user"},
      {"digest replayed count", kDigest,
       [](AuthWrapTest& t) {
         auto c = Challenged(*t.digest);
         // Count 2 is accepted once here, so the served request repeats a count already used. The
         // refusal must then carry no stale mark, unlike the lower count in the next case.
         EXPECT_EQ(CheckAuth(*t.digest, Request({{"Authorization", c.Header("GET", "/a", "2")}})).username, "user");
         return Fields{{"Authorization", c.Header("GET", "/a", "2")}};
       },
       401, R"(Digest realm="drovane", nonce=")"},
      {"digest lower count", kDigest,
       [](AuthWrapTest& t) {
         auto c = Challenged(*t.digest);
         // With 2 as the last count seen, a request with count 1 is refused, and this time the
         // challenge must be marked stale.
         EXPECT_EQ(CheckAuth(*t.digest, Request({{"Authorization", c.Header("GET", "/a", "2")}})).username, "user");
         return Fields{{"Authorization", c.Header("GET", "/a", "1")}};
       },
       401, R"(Digest realm="drovane", nonce=")", true},
      {"digest proxy set", kDigestProxy,
       [](AuthWrapTest& t) {
         return Fields{{"Proxy-Authorization", Challenged(*t.digest_proxy).Header("GET", "/a", "1")}};
       },
       200, "", false, "user"},
      {"digest proxy set reads only its own header", kDigestProxy,
       [](AuthWrapTest& t) {
         // The answer was made for this authenticator but travels in the normal header, so the
         // proxy set must not accept it.
         return Fields{{"Authorization", Challenged(*t.digest_proxy).Header("GET", "/a", "1")}};
       },
       407, R"(Digest realm="drovane", nonce=")"},
      {"just check passes the accepted name, not the client's", kJustCheck,
       [](AuthWrapTest& t) {
         // The client sends its own name header too; the function must see "user" there and not
         // "admin".
         return Fields{{"Authorization", Challenged(*t.digest).Header("GET", "/a", "1")},
                       {"X-Authenticated-Username", "admin"}};
       },
       200, "", false, "user"},
      {"just check refuses", kJustCheck,
       [](auto&) {
         return Fields{{"X-Authenticated-Username", "admin"}};
       },
       401, R"(Digest realm="drovane", nonce=")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    served = {};
    http::HandlerPtr h;
    // Null stands for the normal header names, which V resolves below; only the proxy kinds point
    // it elsewhere.
    const Headers* set = nullptr;
    switch (c.kind) {
      case kBasic:
        h = Wrap(basic, Record());
        break;
      case kBasicProxy:
        h = Wrap(basic_proxy, Record());
        set = &ProxyAuthHeaders;
        break;
      case kDigest:
        h = Wrap(digest, Record());
        break;
      case kDigestProxy:
        h = Wrap(digest_proxy, Record());
        set = &ProxyAuthHeaders;
        break;
      case kJustCheck:
        // JustCheck wraps a plain handler, so the accepted name reaches it in a request header.
        // This handler fills `served` itself and leaves `path` empty, which is why the path check
        // below skips this kind.
        h = JustCheck(digest,
                      http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
                        served.called = true;
                        served.user = served.x_user = std::string(r.header.Get("X-Authenticated-Username"));
                        served.auth_info = std::string(w.Header().Get("Authentication-Info"));
                        co_await w.Write("ok");
                      }));
        break;
    }
    // The fields are made only now, so a CheckAuth call inside a case has moved the nonce's count
    // before the request is served.
    Recorder w = Serve(h, c.fields(*this));
    EXPECT_EQ(w.code, c.code);
    const std::string challenge(w.header.Get(V(set).Authenticate));
    if (c.challenge.empty()) {
      EXPECT_EQ(challenge, "");
    } else {
      EXPECT_TRUE(challenge.starts_with(c.challenge)) << challenge;
      EXPECT_EQ(challenge.find(R"(stale="true")") != std::string::npos, c.stale) << challenge;
      EXPECT_EQ(w.header.Get("Content-Type"), "text/plain");
      EXPECT_EQ(w.body, V(set).UnauthResponse);
    }
    EXPECT_EQ(served.called, !c.user.empty());
    EXPECT_EQ(served.user, c.user);
    if (!served.called) continue;
    EXPECT_EQ(w.body, "ok");
    if (c.kind == kJustCheck) {
      EXPECT_EQ(served.x_user, "user");
    } else {
      EXPECT_EQ(served.path, "/a");
    }
    // The digest information is in the answer before the function runs; basic has none.
    if (c.kind == kBasic) {
      EXPECT_EQ(served.auth_info, "");
    } else {
      // The one basic proxy case is refused, so each kind that gets here is a digest one.
      EXPECT_TRUE(served.auth_info.starts_with(R"(qop="auth", rspauth=")")) << served.auth_info;
    }
  }
}

// Covers the form that returns its verdict in a context instead of writing an answer: the Info
// holds the user and the header for the response.
TEST_F(AuthWrapTest, NewContext) {
  struct Case {
    std::string name;
    std::function<platform::core::Context(AuthWrapTest&)> run;
    bool authenticated;
    std::string header;  // the one response header's name; empty: none
    std::string value;   // the start of its value
  };
  auto digestNew = [](AuthWrapTest& t, const Fields& f) { return NewContext(*t.digest, {}, Request(f)); };
  const std::vector<Case> cases = {
      {"basic accepted",
       [](AuthWrapTest& t) {
         return NewContext(t.basic, {}, Request({{"Authorization", "Basic " + Base64Encode("user:pass")}}));
       },
       true, "", ""},
      {"basic refused", [](AuthWrapTest& t) { return NewContext(t.basic, {}, Request({})); }, false, "WWW-Authenticate",
       R"(Basic realm="drovane")"},
      {"digest accepted",
       [=](AuthWrapTest& t) {
         return digestNew(t, {{"Authorization", Challenged(*t.digest).Header("GET", "/a", "1")}});
       },
       true, "Authentication-Info", R"(qop="auth", rspauth=")"},
      {"digest refused", [=](AuthWrapTest& t) { return digestNew(t, {}); }, false, "WWW-Authenticate",
       R"(Digest realm="drovane", nonce=")"},
      // A lower count would earn the stale mark from Wrap; the context form never sends it.
      {"digest stale",
       [=](AuthWrapTest& t) {
         auto c = Challenged(*t.digest);
         EXPECT_EQ(CheckAuth(*t.digest, Request({{"Authorization", c.Header("GET", "/a", "2")}})).username, "user");
         return digestNew(t, {{"Authorization", c.Header("GET", "/a", "1")}});
       },
       false, "WWW-Authenticate", R"(Digest realm="drovane", nonce=")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the case runs, because the case itself can issue nonces through Challenged.
    const std::size_t nonces = digest->ClientCount();
    auto ctx = c.run(*this);
    const Info* info = FromContext(ctx);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Authenticated, c.authenticated);
    EXPECT_EQ(info->Username, c.authenticated ? "user" : "");
    if (c.header.empty()) {
      EXPECT_TRUE(info->ResponseHeaders.Empty());
      continue;
    }
    ASSERT_EQ(info->ResponseHeaders.Len(), 1u);
    const std::string value(info->ResponseHeaders.Get(c.header));
    EXPECT_TRUE(value.starts_with(c.value)) << value;
    // Only the two digest refusals go on from here; an accepted digest has a value starting with
    // qop, and basic has no nonce.
    if (!c.value.starts_with("Digest")) continue;
    // A refusal issues one nonce, offered with the algorithm unquoted and never as stale.
    const std::string nonce = testing::Extract(value, "nonce");
    EXPECT_EQ(value, fmt::format(R"(Digest realm="drovane", nonce="{}", opaque="{}", algorithm=MD5, qop="auth")", nonce,
                                 digest->Opaque));
    // A plain refusal adds its own nonce, so the count grows by 1. The stale case adds one for
    // Challenged and one for the refusal, so it grows by 2.
    EXPECT_EQ(digest->ClientCount(), nonces + (c.name == "digest stale" ? 2 : 1));
    auto client = testing::DigestClient::For(value);
    // Shows that the offered nonce was really registered: a client answering this very header gets
    // in.
    EXPECT_EQ(CheckAuth(*digest, Request({{"Authorization", client.Header("GET", "/a", "1")}})).username, "user");
  }
  EXPECT_EQ(FromContext(platform::core::Context()), nullptr);
}

// The context form purges as the challenges do: more than size + tolerance nonces lose
// 2 x tolerance of the least recently seen before the new one is added.
TEST_F(AuthWrapTest, NewContextPurgesTheOldestNonces) {
  // With size 2 and tolerance 1 the limit is 3. The fourth challenge finds 3 nonces and purges
  // nothing, so there are 4; NewContext then finds 4, drops 2 and adds 1, which leaves 3.
  digest->ClientCacheSize = 2;
  digest->ClientCacheTolerance = 1;
  std::vector<testing::DigestClient> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(Challenged(*digest));
  ASSERT_EQ(digest->ClientCount(), 4u);
  const Info* info = FromContext(NewContext(*digest, {}, Request({})));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(digest->ClientCount(), 3u);
  // Each nonce is used here for the first time with count 1, so a refusal means the nonce is gone
  // and not that its count was used.
  auto accepted = [&](const testing::DigestClient& c) {
    return !CheckAuth(*digest, Request({{"Authorization", c.Header("GET", "/a", "1")}})).username.empty();
  };
  EXPECT_FALSE(accepted(clients[0]));
  EXPECT_FALSE(accepted(clients[1]));
  EXPECT_TRUE(accepted(clients[2]));
  EXPECT_TRUE(accepted(clients[3]));
}

// Header names added in another letter case must land under the same name, after the value already
// there and in their own order.
TEST(AuthInfo, UpdateHeaders) {
  Info info;
  info.ResponseHeaders.Add("Www-Authenticate", "Basic realm=\"a\"");
  info.ResponseHeaders.Add("Www-Authenticate", "Digest realm=\"a\"");
  http::Header h;
  h.Add("WWW-Authenticate", "Bearer");
  info.UpdateHeaders(h);
  EXPECT_EQ(h.Values("WWW-Authenticate"),
            (std::vector<std::string_view>{"Bearer", "Basic realm=\"a\"", "Digest realm=\"a\""}));
  // A context without an Info leaves the answer alone.
  http::Header untouched;
  untouched.Add("X", "1");
  UpdateHeaders(nullptr, untouched);
  EXPECT_EQ(untouched.Len(), 1u);
}

}  // namespace
}  // namespace lib::auth
