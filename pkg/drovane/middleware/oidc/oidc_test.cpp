// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#include "pkg/drovane/middleware/oidc/oidc.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/pkg/middlewares/testutil/testutil.h"
#include "platform/core/encoding.h"
#include "platform/http/body.h"
#include "platform/http/support_testing.h"
#include "platform/jose/keys_testing.h"

namespace ombrix::drovane::middleware::oidc {
namespace {

namespace http = platform::http;
namespace jt = platform::jose::testing;
namespace tu = engine::middlewares::testutil;

// Runs the middleware against a small in-process OpenID provider and checks logins, refreshes,
// settings and the session cookies. OIDCFlowTest plays the browser: send passes one request
// through the handler, and the tests carry cookies and query values from one answer into the next
// request by hand. The nonce has to be passed from the redirect to oidcProvider before the
// callback, since the token endpoint puts it into the ID token. The last test leaves the provider
// out and works on the cookie store directly. This helper decodes a query or form body into a map,
// where the last repeat of a name wins.
std::map<std::string, std::string> oidcQuery(std::string_view raw) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : http::ParseQuery(raw)) out[*http::QueryUnescape(k)] = *http::QueryUnescape(v);
  return out;
}

// A small OpenID provider: discovery document, key set, and a token endpoint that issues an
// ID token carrying the nonce of the last authorisation request the test tells it about.
class oidcProvider {
 public:
  oidcProvider() : key_(jt::NewRSA()) {}
  std::string Issuer() const { return server_.URL(); }
  // mu_ guards nonce_ and tokenRequests_, which the test and the server's handler share.
  void ExpectNonce(std::string nonce) {
    std::lock_guard lock(mu_);
    nonce_ = std::move(nonce);
  }
  // Returns a copy, so a test can look at it without holding the lock.
  std::vector<std::map<std::string, std::string>> TokenRequests() {
    std::lock_guard lock(mu_);
    return tokenRequests_;
  }
  // The fixed parts must fit the fixture: "aud" is its client ID, "sub" satisfies its claims
  // expression, and "k1" is the key ID published under /keys. The nonce is pasted into the JSON
  // unescaped, so it must not contain quotes. A negative exp_in would give an expired token.
  std::string IDToken(const std::string& nonce, long long exp_in = 3600) {
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return jt::SignToken("RS256", key_, "k1",
                         R"({"iss":")" + Issuer() + R"(","aud":"client","sub":"alice","auth_time":)" +
                             std::to_string(now) + R"(,"nonce":")" + nonce + R"(","exp":)" +
                             std::to_string(now + exp_in) + "}");
  }

 private:
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) {
    std::string path = r.url.path;
    w.Header().Set("Content-Type", "application/json");
    if (path == "/.well-known/openid-configuration") {
      // The endpoints are built from the server's own URL, so the middleware finds them by
      // discovery alone and the issuer equals the one in the tokens.
      co_await w.Write(R"({"issuer":")" + Issuer() + R"(","authorization_endpoint":")" + Issuer() +
                       R"(/auth","token_endpoint":")" + Issuer() + R"(/token","jwks_uri":")" + Issuer() +
                       R"(/keys","id_token_signing_alg_values_supported":["RS256"]})");
    } else if (path == "/keys") {
      co_await w.Write(R"({"keys":[)" + jt::PublicJWK(key_, "k1") + "]}");
    } else if (path == "/token") {
      auto body = co_await http::ReadAll(*r.body);
      auto form = oidcQuery(*body);
      // The header is stored among the form fields, so one map describes the whole token request.
      form["authorization"] = std::string(r.header.Get("Authorization"));
      std::string nonce;
      {
        // The lock covers only the shared fields and is released before the answer is written, so
        // it is not held across a suspension.
        std::lock_guard lock(mu_);
        tokenRequests_.push_back(form);
        nonce = nonce_;
      }
      // The request is recorded before this check, so refused calls show up in TokenRequests too.
      // The expected pair is the client ID and secret of the fixture.
      if (form["authorization"] != "Basic " + platform::core::Base64Encode("client:secret")) {
        w.WriteHeader(401);
        co_return;
      }
      // Different access tokens show a test which grant produced the session: "at-1" for a login,
      // "at-2" for a refresh.
      std::string access = form["grant_type"] == "refresh_token" ? "at-2" : "at-1";
      // Just the code is checked; a refresh is granted for whatever token is sent, and tests look
      // at the recorded request instead.
      if (form["grant_type"] == "authorization_code" && form["code"] != "good-code") {
        w.WriteHeader(400);
        co_await w.Write(R"({"error":"invalid_grant"})");
        co_return;
      }
      co_await w.Write(R"({"access_token":")" + access +
                       R"(","token_type":"Bearer","refresh_token":"rt-1","expires_in":3600,"id_token":")" +
                       IDToken(nonce) + R"("})");
    } else {
      w.WriteHeader(404);
    }
  }

  platform::jose::Key key_;
  std::mutex mu_;
  std::string nonce_;
  std::vector<std::map<std::string, std::string>> tokenRequests_;
  // Declared last, so the key, mutex and lists its handler uses are built before it and destroyed
  // after it.
  http::testing::TestServer server_{
      http::HandlerFunc([this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); })};
};

// The Set-Cookie values of an answer by cookie name (name -> "value; attributes").
std::map<std::string, std::string> oidcSetCookies(const http::Header& h) {
  std::map<std::string, std::string> out;
  for (auto v : h.Values("Set-Cookie")) {
    // Splits at the first '=', because attributes such as "Path=/" contain more of them. A later
    // cookie of the same name replaces an earlier one.
    auto eq = v.find('=');
    out[std::string(v.substr(0, eq))] = std::string(v.substr(eq + 1));
  }
  return out;
}
// Cuts at the first ';'. Given a whole Set-Cookie line instead of a map value, it keeps
// "name=value", which some tests send straight back as a Cookie header.
std::string oidcCookieValue(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

class OIDCFlowTest : public ::testing::Test {
 protected:
  // Leaves the cookie names and most session settings to the defaults, so with source "idp" the
  // cookies are "idp-state" and "idp-session".
  OIDCFlowTest() {
    source_.Issuer = idp_.Issuer();
    source_.ClientID = "client";
    source_.ClientSecret = "secret";
    record_.Source = "idp";
    record_.RedirectURL = "/callback";
    record_.LogoutURL = "/logout";
    record_.ForwardHeaders = {{"X-Sub", "sub"}, {"X-Auth-Time", "auth_time"}};
    record_.Claims = R"(Equals("sub", "alice"))";
    // 32 characters, one of the three accepted lengths.
    record_.Session.emplace().RealSecret = "0123456789abcdef0123456789abcdef";
  }

  // Takes the record by value, so a test can change its own copy and build a second handler beside
  // the first.
  http::HandlerPtr make(engine::config::dynamic::OIDCAuth record) {
    auto h = NewMiddlewareFromSource(platform::core::Context(), next_, source_, std::move(record), "oidc@file");
    EXPECT_TRUE(h) << h.error().What();
    return h ? *h : nullptr;
  }

  // What came back to the client, plus what the next handler saw. seen is filled in only when
  // passed is true.
  struct answer {
    int code = 0;
    http::Header header;
    std::string body;
    bool passed = false;
    http::Request seen;
  };
  answer send(const http::HandlerPtr& h, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto req = tu::NewServerRequest(method, target, "app.example");
    for (const auto& [k, v] : headers) req.header.Add(k, v);
    // next_ is shared by the handlers of a test, so a rise in its call count, not the count
    // itself, shows that this request got through.
    int before = next_->calls;
    tu::Recorder w;
    loop_.Run(h->ServeHTTP(w, req));
    answer a{w.code, w.sent_header, w.body, next_->calls > before, {}};
    if (a.passed) a.seen = next_->last;
    return a;
  }

  // Runs a login to its end and returns the session cookies ("name=value; ...").
  std::string login(const http::HandlerPtr& h) {
    auto start = send(h, "GET", "/page?x=1");
    EXPECT_EQ(start.code, 302);
    auto location = http::ParseURL(start.header.Get("Location"));
    auto params = oidcQuery(location->raw_query);
    // Must precede the callback, which makes the provider issue the ID token.
    idp_.ExpectNonce(params["nonce"]);
    auto state_cookie = oidcCookieValue(oidcSetCookies(start.header)["idp-state"]);
    auto cb = send(h, "GET", "/callback?state=" + params["state"] + "&code=good-code",
                   {{"Cookie", "idp-state=" + state_cookie}});
    EXPECT_EQ(cb.code, 302);
    EXPECT_EQ(cb.header.Get("Location"), "/page?x=1");
    std::string cookies;
    for (const auto& [name, value] : oidcSetCookies(cb.header)) {
      // Matches by prefix so that a session split into "idp-session-1", "idp-session-2" and so on
      // is collected whole.
      if (name.starts_with("idp-session"))
        cookies += (cookies.empty() ? "" : "; ") + name + "=" + oidcCookieValue(value);
    }
    return cookies;
  }

  tu::Loop loop_;  // first: it outlives the clients of the source that ran on it
  // Declared before source_ and built before the constructor body, which asks it for its URL.
  oidcProvider idp_;
  auth::OIDCConfig source_;
  engine::config::dynamic::OIDCAuth record_;
  std::shared_ptr<tu::RecordingHandler> next_ = std::make_shared<tu::RecordingHandler>();
};

// Follows one login from the first redirect to logout, with the refused variants tried in between
// on the same state cookie.
TEST_F(OIDCFlowTest, LoginCallbackSessionAndLogout) {
  auto h = make(record_);
  auto start = send(h, "GET", "/page?x=1");
  ASSERT_EQ(start.code, 302);
  auto location = http::ParseURL(start.header.Get("Location"));
  ASSERT_TRUE(location);
  // The address comes from the discovery document, so this also shows that discovery was used.
  EXPECT_EQ(location->scheme + "://" + location->host + location->path, idp_.Issuer() + "/auth");
  auto params = oidcQuery(location->raw_query);
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], "client");
  EXPECT_EQ(params["scope"], "openid");
  // The relative "/callback" has been completed with the request's scheme and host.
  EXPECT_EQ(params["redirect_uri"], "http://app.example/callback");
  EXPECT_EQ(params["access_type"], "offline");
  EXPECT_EQ(params["prompt"], "consent");
  EXPECT_EQ(params["state"].size(), 20u);
  EXPECT_EQ(params["nonce"].size(), 20u);
  auto cookies = oidcSetCookies(start.header);
  ASSERT_TRUE(cookies.contains("idp-state"));
  // 600 seconds is the default, as the record sets no state cookie options.
  EXPECT_NE(cookies["idp-state"].find("Max-Age=600"), std::string::npos);
  EXPECT_NE(cookies["idp-state"].find("HttpOnly"), std::string::npos);
  std::string state_cookie = oidcCookieValue(cookies["idp-state"]);

  // Callbacks that do not match the login in progress are refused.
  struct Bad {
    const char* name;
    std::string target;
    std::string cookie;
    int want;
  };
  std::string tampered_state = state_cookie;
  // Swaps one character for a different one whatever it was, so the value keeps its length but no
  // longer opens.
  tampered_state[tampered_state.size() / 2] = tampered_state[tampered_state.size() / 2] == 'A' ? 'B' : 'A';
  // The first three fail before the code is exchanged and give 400. The last has a valid state and
  // is turned down by the token endpoint, hence 500.
  for (const auto& b : std::vector<Bad>{
           {"no state cookie", "/callback?state=" + params["state"] + "&code=good-code", "", 400},
           {"other state", "/callback?state=zzz&code=good-code", "idp-state=" + state_cookie, 400},
           {"changed state cookie", "/callback?state=" + params["state"] + "&code=good-code",
            "idp-state=" + tampered_state, 400},
           {"bad code", "/callback?state=" + params["state"] + "&code=nope", "idp-state=" + state_cookie, 500}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!b.cookie.empty()) headers.emplace_back("Cookie", b.cookie);
    auto got = send(h, "GET", b.target, headers);
    EXPECT_EQ(got.code, b.want) << b.name;
    EXPECT_FALSE(got.passed) << b.name;
  }

  // The nonce of the token must be the one sent.
  idp_.ExpectNonce("another-nonce");
  // State and code are right here, so only the nonce comparison can refuse it.
  auto wrong_nonce = send(h, "GET", "/callback?state=" + params["state"] + "&code=good-code",
                          {{"Cookie", "idp-state=" + state_cookie}});
  EXPECT_EQ(wrong_nonce.code, 400);

  // Puts the right nonce back. The same state cookie still works, because the server keeps no
  // record of the failed attempts.
  idp_.ExpectNonce(params["nonce"]);
  auto cb = send(h, "GET", "/callback?state=" + params["state"] + "&code=good-code",
                 {{"Cookie", "idp-state=" + state_cookie}});
  ASSERT_EQ(cb.code, 302);
  EXPECT_EQ(cb.header.Get("Location"), "/page?x=1");
  auto set = oidcSetCookies(cb.header);
  ASSERT_TRUE(set.contains("idp-session"));
  // The used state cookie is expired in the same answer that sets the session.
  EXPECT_NE(set["idp-state"].find("Max-Age=0"), std::string::npos);
  auto token_call = idp_.TokenRequests().back();
  EXPECT_EQ(token_call["grant_type"], "authorization_code");
  // Must repeat the redirect_uri of the first request exactly.
  EXPECT_EQ(token_call["redirect_uri"], "http://app.example/callback");
  std::string session = "idp-session=" + oidcCookieValue(set["idp-session"]);

  // The session passes, with the session's bearer token in place of the client's own.
  auto page = send(h, "GET", "/page",
                   {{"Cookie", "a=1; " + session + "; b=2"}, {"Authorization", "Basic bWU6cHc="}, {"X-Sub", "forged"}});
  ASSERT_TRUE(page.passed);
  EXPECT_EQ(page.seen.header.Values("Authorization"), std::vector<std::string_view>{"Bearer at-1"});
  // The session cookie is gone from between its neighbours, which are left as they were.
  EXPECT_EQ(page.seen.header.Values("Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // The forged value is replaced and not merely joined by the claim.
  EXPECT_EQ(page.seen.header.Values("X-Sub"), std::vector<std::string_view>{"alice"});
  EXPECT_FALSE(page.seen.header.Get("X-Auth-Time").empty());
  EXPECT_TRUE(oidcSetCookies(page.header).contains("idp-session"));  // sliding

  // A changed session cookie is refused without starting a login.
  std::string changed = session;
  // Changes a character near the end, again to one that surely differs.
  changed[changed.size() - 5] = changed[changed.size() - 5] == 'A' ? 'B' : 'A';
  auto refused = send(h, "GET", "/page", {{"Cookie", changed}});
  // A cookie that is present but unreadable is an error, not an absent session, so there is no
  // redirect.
  EXPECT_EQ(refused.code, 401);
  EXPECT_FALSE(refused.passed);
  EXPECT_EQ(refused.header.Get("Location"), "");

  // Logout answers 204 and expires the cookie; other methods there are ordinary requests.
  auto out = send(h, "DELETE", "/logout", {{"Cookie", session}});
  EXPECT_EQ(out.code, 204);
  EXPECT_NE(oidcSetCookies(out.header)["idp-session"].find("Max-Age=0"), std::string::npos);
  // Logging out without a session gives the same answer.
  EXPECT_EQ(send(h, "DELETE", "/logout").code, 204);

  // Requests that must not be redirected.
  EXPECT_EQ(send(h, "POST", "/page").code, 401);
  // The icon rule looks at the last path segment, so it holds in subdirectories too.
  EXPECT_EQ(send(h, "GET", "/static/favicon.ico").code, 401);
}

// Covers the three ways out of an expired session: refresh it, log in again for want of a refresh
// token, or log in again because refreshing is off.
TEST_F(OIDCFlowTest, ExpiredSessionsRefreshOrLogInAgain) {
  auto h = make(record_);
  // A second store with the same source, secret and defaults as the handler's, so cookies sealed
  // here can be opened there. It lets the test write sessions that are already expired.
  auto session_store = NewCookieSessionManager(
      "idp",
      *[&] {
        auto r = record_;
        ApplyDefaultValues(r);
        return r.Session;
      }(),
      4000);
  ASSERT_TRUE(session_store);
  auto expired = [&](std::string refresh) {
    tu::Recorder w;
    // Only the session's own expiry lies in the past; its ID token is good for another hour.
    // Refreshing is therefore triggered by the session alone.
    SessionData d{"old", "Bearer", std::move(refresh), idp_.IDToken(""),
                  std::chrono::system_clock::now() - std::chrono::hours(1)};
    EXPECT_TRUE((*session_store)->Create(w, d));
    // Returns "name=value" ready for a Cookie header. It takes the first Set-Cookie only, so the
    // session must fit into one cookie.
    return oidcCookieValue(std::string(w.header.Get("Set-Cookie")));
  };
  auto refreshed = send(h, "GET", "/page", {{"Cookie", expired("rt-0")}});
  ASSERT_TRUE(refreshed.passed);
  EXPECT_EQ(refreshed.seen.header.Get("Authorization"), "Bearer at-2");
  EXPECT_EQ(idp_.TokenRequests().back()["grant_type"], "refresh_token");
  // The provider itself hands out "rt-1", so "rt-0" can only have come from the cookie.
  EXPECT_EQ(idp_.TokenRequests().back()["refresh_token"], "rt-0");

  // Without a refresh token an expired session starts a new login instead of failing.
  auto again = send(h, "GET", "/page", {{"Cookie", expired("")}});
  EXPECT_EQ(again.code, 302);
  EXPECT_FALSE(again.passed);

  auto no_refresh = record_;
  // The refresh token is there this time, which shows that the setting alone leads to the new
  // login.
  no_refresh.Session->Refresh = false;
  auto h2 = make(no_refresh);
  auto relogin = send(h2, "GET", "/page", {{"Cookie", expired("rt-0")}});
  EXPECT_EQ(relogin.code, 302);
  // With refreshing off, no offline access is asked for.
  EXPECT_EQ(oidcQuery(http::ParseURL(relogin.header.Get("Location"))->raw_query).count("access_type"), 0u);
}

// Starts each case from valid settings and breaks one of them, so the error names that setting and
// not an earlier check.
TEST_F(OIDCFlowTest, Settings) {
  struct Case {
    // Works on copies made in the loop, so cases do not affect each other.
    std::function<void(auth::OIDCConfig&, engine::config::dynamic::OIDCAuth&)> change;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {[](auto&s, auto&) { s.Issuer.clear(); }, "missing issuer"},
           {[](auto&s, auto&) { s.ClientID.clear(); }, "missing client ID"},
           {[](auto&s, auto&) { s.ClientSecret.clear(); }, "missing client secret"},
           {[](auto&, auto&r) { r.Session->RealSecret.clear(); }, "missing session secret"},
           {[](auto&, auto&r) { r.Session->RealSecret = "short"; },
            "session secret must be 16, 24 or 32 characters long"},
           {[](auto&, auto&r) { r.Session->Expiry = 0; }, "session expiry must be a non-zero positive value"},
           {[](auto&, auto&r) { r.Session->Name = "bad name"; }, "invalid session name"},
           {[](auto&, auto&r) { r.StateCookie.emplace().Name = "bad;name"; }, "invalid state cookie name"},
           {[](auto&, auto&r) { r.RedirectURL.clear(); }, "missing redirect URL"},
           {[](auto&, auto&r) { r.Claims = "nope("; }, "unable to make predicate: unable to parse expression"},
           {[](auto&s, auto&) { s.Issuer = "http://127.0.0.1:1"; }, "unable to create the oidc provider: "},
       }) {
    auto source = source_;
    auto record = record_;
    c.change(source, record);
    auto h = NewMiddlewareFromSource(platform::core::Context(), next_, auth::OIDCConfig(source), record, "oidc@file");
    ASSERT_FALSE(h) << c.error;
    // Compares the beginning only, since some messages carry a cause after it.
    EXPECT_TRUE(h.error().What().starts_with(c.error)) << h.error().What();
  }
}

// Checks at which size a session is split over several cookies, that the parts are joined again,
// and which cookie values are refused.
TEST(OIDCSessionCookies, ChunksAndSealing) {
  engine::config::dynamic::OIDCAuth record;
  record.Source = "src";
  record.Session.emplace().RealSecret = "0123456789abcdef";
  record.Session->Domain = "example.com";
  ApplyDefaultValues(record);
  // The 5000-character token makes the session too big for the middleware's own 4000 limit.
  SessionData data{std::string(5000, 'a'), "Bearer", "rt", "id",
                   std::chrono::system_clock::now() + std::chrono::hours(1)};
  const std::string name = "src-session";  // 11 characters

  // The size of the whole value, then one store at exactly that size and one just below.
  auto big = NewCookieSessionManager("src", *record.Session, 100000);
  tu::Recorder probe;
  ASSERT_TRUE((*big)->Create(probe, data));
  // What is measured is "src-session=<value>", so the 11 characters of the name and one for '='
  // are taken off.
  std::size_t value_size = oidcCookieValue(std::string(probe.header.Get("Set-Cookie"))).size() - name.size() - 1;

  // The limit counts name and value together without the '='. At exactly that sum one cookie is
  // enough; one less forces the split below.
  auto fits = NewCookieSessionManager("src", *record.Session, name.size() + value_size);
  tu::Recorder one;
  ASSERT_TRUE((*fits)->Create(one, data));
  EXPECT_EQ(one.header.Values("Set-Cookie").size(), 1u);

  auto store = NewCookieSessionManager("src", *record.Session, name.size() + value_size - 1);
  tu::Recorder w;
  ASSERT_TRUE((*store)->Create(w, data));
  auto set = w.header.Values("Set-Cookie");
  ASSERT_EQ(set.size(), 2u);
  std::string cookie_header;
  for (std::size_t i = 0; i < set.size(); ++i) {
    std::string v(set[i]);
    // Parts are numbered from 1, and the plain name is not used once the value is split.
    EXPECT_TRUE(v.starts_with(name + "-" + std::to_string(i + 1) + "=")) << v;
    EXPECT_NE(v.find("Domain=example.com"), std::string::npos);
    EXPECT_NE(v.find("Max-Age=86400"), std::string::npos);
    EXPECT_NE(v.find("SameSite=Lax"), std::string::npos);
    // Each part starts with "src-session-1=", 14 characters: the name and 3 more. The left side is
    // the length of the part's data and the right side the limit less those 14, so the numbered
    // name is counted in the limit too.
    EXPECT_LE(oidcCookieValue(v).size() - name.size() - 3, name.size() + value_size - 1 - name.size() - 3 + 0u);
    cookie_header += (i ? "; " : "") + oidcCookieValue(v);
  }
  auto req = tu::NewServerRequest("GET", "/");
  // Foreign cookies on both sides show that reading and removing touch the session's parts only.
  req.header.Add("Cookie", "a=1; " + cookie_header + "; b=2");
  auto back = (*store)->Get(req);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().What());
  EXPECT_EQ((*back)->AccessToken, data.AccessToken);
  // Exact equality, so the stored form must keep the full precision of the clock.
  EXPECT_EQ((*back)->Expiry, data.Expiry);

  // Logout expires the chunks too; forwarding takes them out.
  tu::Recorder out;
  (*store)->Delete(out, req);
  auto expired = oidcSetCookies(out.header);
  // The unsplit name is expired along with the parts, though this request did not carry it.
  EXPECT_TRUE(expired.contains("src-session") && expired.contains("src-session-1") &&
              expired.contains("src-session-2"));
  (*store)->RemoveCookie(req);
  EXPECT_EQ(req.header.Values("Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));

  // A missing middle chunk, garbage and a value sealed for another cookie name all fail to read.
  struct Case {
    // session tells whether a session is expected and error whether reading must fail; both false
    // means the cookie counts as absent.
    std::string cookie;
    bool session;
    bool error;
  };
  // Sealed with the right key but for the name "other", so the name is the only thing wrong with
  // it.
  std::string sealed_elsewhere = Sealer::New("0123456789abcdef")->Seal("{}", "other").value();
  // An empty value counts as no session, as if the cookie were missing, while a non-empty value
  // that cannot be opened is an error.
  for (const auto& c : std::vector<Case>{{"", false, false},
                                         {name + "=", false, false},
                                         {name + "=!!!", false, true},
                                         {name + "=AAAA", false, true},
                                         {name + "=" + sealed_elsewhere, false, true}}) {
    auto r = tu::NewServerRequest("GET", "/");
    if (!c.cookie.empty()) r.header.Add("Cookie", c.cookie);
    auto got = (*store)->Get(r);
    EXPECT_EQ(!got, c.error) << c.cookie;
    if (got) {
      EXPECT_EQ(got->has_value(), c.session) << c.cookie;
    }
  }
  // Two seals of one session differ.
  tu::Recorder a, b;
  ASSERT_TRUE((*fits)->Create(a, data));
  ASSERT_TRUE((*fits)->Create(b, data));
  // Data, key and name are the same, so the difference comes from sealing itself. Comparing
  // cookies therefore cannot show whether two sessions are equal.
  EXPECT_NE(a.header.Get("Set-Cookie"), b.header.Get("Set-Cookie"));
  // A name with two placeholders is returned unchanged, not filled in halfway.
  EXPECT_EQ(ResolveCookieName("%s-x-%s", "src"), "%s-x-%s");
  EXPECT_EQ(ResolveCookieName("plain", "src"), "plain");
}

}  // namespace
}  // namespace ombrix::drovane::middleware::oidc
